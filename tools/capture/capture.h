#pragma once
// Capture generator: writes recorder-style capture files of the sixteen venue feeds, with each
// venue's trade frames (and extra keys the decoders skip), non-trade frames (answers, pings,
// other channels) and late trades, deterministically from a seed. It also knows the trades it
// encoded, computed from its own values (not by decoding), as an expectation for round trips.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/expected.h"
#include "core/identity.h"
#include "ingest/trade.h"

namespace qel::capture {

// One encoded trade and whether the venue's decoder callback keeps it (binance-usdm keeps every
// trade; the others drop trades more than 60 s old).
struct EncodedTrade {
  Trade trade;
  bool kept = true;
};

struct GeneratorConfig {
  Venue venue = Venue::BinanceUsdm;
  std::uint64_t seed = 1;
  double trades_per_second = 10;  // mean, per venue
  double non_trade_share = 0.02;  // share of frames that carry no trades
  double late_share = 0.0;        // share of trades received more than 60 s after venue time
};

struct CaptureLine {
  std::int64_t receive_ns = 0;
  std::string frame;
};

// Frames of one venue in receive order, starting at `start_ns`.
class FrameGenerator {
 public:
  FrameGenerator(const GeneratorConfig& config, std::int64_t start_ns);
  // The next line; appends the trades its frame carries to `trades` (none for a non-trade frame).
  void next(CaptureLine& line, std::vector<EncodedTrade>& trades);
  std::int64_t now_ns() const { return now_ns_; }

 private:
  std::uint64_t random();
  double uniform();  // [0, 1)
  void trade_frame(CaptureLine& line, std::vector<EncodedTrade>& trades);
  void other_frame(CaptureLine& line);

  GeneratorConfig config_;
  std::uint64_t state_;
  std::int64_t now_ns_;
  std::uint64_t next_id_ = 1;
};

// Gzip members of capture lines ("<receive_ns>\t<frame>\n"), a new member every
// `lines_per_member` lines, appended to `out`.
class MemberWriter {
 public:
  MemberWriter(std::string& out, std::size_t lines_per_member, int level = 6);
  void add(std::int64_t receive_ns, std::string_view frame);
  void finish();  // closes the open member, if any

 private:
  void flush();
  std::string& out_;
  std::string pending_;
  std::size_t lines_per_member_;
  std::size_t lines_ = 0;
  int level_;
};

struct CaptureOptions {
  std::filesystem::path data_dir;
  std::vector<Venue> venues;  // empty: all sixteen feeds
  std::int64_t start_ns = 0;
  std::int64_t duration_ns = 3'600'000'000'000;
  double trades_per_second = 10;
  std::uint64_t seed = 1;
  double non_trade_share = 0.02;
  double late_share = 0.0;
  std::size_t lines_per_member = 1000;
  bool append = false;                  // add members to existing hour files
  std::filesystem::path expect_path;    // when set: write the encoded trades there
  bool keep_trades = true;              // false: CaptureSummary::trades stays empty (long runs)
};

struct CaptureSummary {
  std::vector<std::filesystem::path> files;  // hour files written, in order
  std::uint64_t lines = 0;
  std::uint64_t trade_count = 0;             // trades encoded, kept in `trades` or not
  std::vector<EncodedTrade> trades;          // in venue order, then receive order
};

// Writes <data_dir>/raw/<venue>/<symbol>/trades/YYYY-MM-DD/HH.jsonl.gz, one file per UTC hour of
// receive time. Files and the expectation list are written as they grow, so memory stays bounded
// whatever the rate and duration (unless `keep_trades`). The error names the file that could not
// be written.
Expected<CaptureSummary, std::string> write_capture(const CaptureOptions& options);

// One expectation line per trade: venue, symbol, exchange_ns, receive_ns, price, size, trade_id,
// side ("buy"/"sell"), kept (1/0), tab-separated.
void write_expectations(std::ostream& out, const std::vector<EncodedTrade>& trades);

// The command line: returns the exit status (2 with a usage text on stderr for bad arguments).
int capture_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace qel::capture
