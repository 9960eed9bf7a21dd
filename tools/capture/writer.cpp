// Gzip members, hour files and the expectation list of the capture generator.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>

#include <fmt/format.h>

#include "capture/capture.h"
#include "core/civil_time.h"
#include "ingest/feeds.h"

namespace qel::capture {

MemberWriter::MemberWriter(std::string& out, std::size_t lines_per_member, int level)
    : out_(out), lines_per_member_(lines_per_member == 0 ? 1 : lines_per_member), level_(level) {}

void MemberWriter::add(std::int64_t receive_ns, std::string_view frame) {
  // Each line is the receive time, a tab, the frame and a newline.
  fmt::format_to(std::back_inserter(pending_), "{}\t", receive_ns);
  pending_ += frame;
  pending_ += '\n';
  // A member closes exactly when it reaches lines_per_member lines.
  if (++lines_ == lines_per_member_) flush();
}

void MemberWriter::finish() {
  // Writes the last, partial member. With no pending lines nothing is added, so no empty member
  // appears.
  if (lines_ > 0) flush();
}

void MemberWriter::flush() {
  z_stream zs{};
  // windowBits 15 + 16 selects gzip framing. Each flush then appends one complete gzip member, and
  // concatenated members read as one multi-member gzip file, which --append relies on.
  deflateInit2(&zs, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::size_t at = out_.size();
  // out_ grows by deflateBound plus 32 bytes so one Z_FINISH call can finish the member; it is
  // then trimmed to total_out.
  out_.resize(at + deflateBound(&zs, static_cast<uLong>(pending_.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(pending_.data());
  zs.avail_in = static_cast<uInt>(pending_.size());
  zs.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
  zs.avail_out = static_cast<uInt>(out_.size() - at);
  deflate(&zs, Z_FINISH);
  out_.resize(at + zs.total_out);
  deflateEnd(&zs);
  pending_.clear();
  lines_ = 0;
}

namespace {

std::filesystem::path hour_path(const std::filesystem::path& dir, std::int64_t receive_ns) {
  // Floor division puts a negative time in the previous second. For example, 7,200,000,000,000 ns
  // is second 7200: day 0, hour 2, file 02.jsonl.gz.
  std::int64_t secs = receive_ns >= 0 ? receive_ns / 1'000'000'000 : -((-receive_ns + 999'999'999) / 1'000'000'000);
  std::int64_t day = day_of_seconds(secs);
  std::int64_t hour = (secs - day * kSecondsPerDay) / 3600;
  return dir / format_civil_date(days_to_civil(day)) / fmt::format("{:02}.jsonl.gz", hour);
}

// One hour file being written: opened on its first line, filled as members close.
class HourFile {
 public:
  // Closing from the destructor reports no error.
  ~HourFile() { close(); }
  bool open(const std::filesystem::path& path, bool append, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      error = fmt::format("{}: {}", path.parent_path().string(), ec.message());
      return false;
    }
    // "ab" adds new members after those already in the file, while "wb" replaces the file.
    file_ = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (!file_) {
      error = fmt::format("{}: cannot open for writing", path.string());
      return false;
    }
    path_ = path;
    return true;
  }
  bool write(std::string& bytes, std::string& error) {
    if (bytes.empty()) return true;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size();
    // The buffer is emptied whether or not the write succeeded.
    bytes.clear();
    if (!ok) error = fmt::format("{}: write failed", path_.string());
    return ok;
  }
  bool close(std::string* error = nullptr) {
    if (!file_) return true;
    // Data buffered by stdio reaches the file on fclose, so a failing close is reported as a
    // failed write.
    bool ok = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!ok && error) *error = fmt::format("{}: write failed", path_.string());
    return ok;
  }

 private:
  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
};

// Compressed bytes are written to the hour file once 1 MiB has built up, and the rest when the
// file closes.
constexpr std::size_t kFlushBytes = 1u << 20;

}  // namespace

// Generates each venue in turn; with no venues given, every feed in VENUE_FEEDS is used. Frames
// pass through a MemberWriter into the current hour file, and the file switches when the receive
// hour changes. Generation stops at the first receive time at or past start plus duration.
Expected<CaptureSummary, std::string> write_capture(const CaptureOptions& o) {
  std::vector<Venue> venues = o.venues;
  if (venues.empty()) {
    for (const VenueFeed& f : VENUE_FEEDS) venues.push_back(f.venue);
  }
  std::ofstream expect;
  if (!o.expect_path.empty()) {
    expect.open(o.expect_path, std::ios::binary | (o.append ? std::ios::app : std::ios::trunc));
    if (!expect) return unexpected(fmt::format("{}: cannot open for writing", o.expect_path.string()));
  }
  CaptureSummary summary;
  std::string error;
  for (Venue venue : venues) {
    const VenueFeed* feed = find_venue_feed(venue);
    if (!feed) return unexpected(fmt::format("no feed for venue {}", display_venue(venue)));
    std::filesystem::path dir =
        o.data_dir / "raw" / std::string(display_venue(venue)) / std::string(feed->symbol) / "trades";
    // Every venue gets the same seed; the generator mixes the venue into its state.
    GeneratorConfig cfg{venue, o.seed, o.trades_per_second, o.non_trade_share, o.late_share};
    FrameGenerator gen(cfg, o.start_ns);
    const std::int64_t end_ns = o.start_ns + o.duration_ns;
    // One hour file at a time: receive times only grow.
    std::filesystem::path current;
    HourFile file;
    std::string bytes;
    MemberWriter writer(bytes, o.lines_per_member);
    // Finishes the pending member, writes the remaining bytes and closes the file. The file is
    // listed in the summary only after a clean close. With no file open yet, the writer is empty
    // and nothing is written.
    auto close = [&]() -> bool {
      writer.finish();
      if (current.empty()) return true;
      if (!file.write(bytes, error) || !file.close(&error)) return false;
      summary.files.push_back(current);
      return true;
    };
    CaptureLine line;
    std::vector<EncodedTrade> trades;
    for (;;) {
      trades.clear();
      gen.next(line, trades);
      // The frame that reaches the end is generated but dropped, so its trades are neither counted
      // nor listed.
      if (line.receive_ns >= end_ns) break;
      std::filesystem::path path = hour_path(dir, line.receive_ns);
      // Receive times grow, so each hour path is opened once per venue and each open replaces or
      // appends according to --append.
      if (path != current) {
        if (!close()) return unexpected(error);
        if (!file.open(path, o.append, error)) return unexpected(error);
        current = path;
      }
      writer.add(line.receive_ns, line.frame);
      if (bytes.size() >= kFlushBytes && !file.write(bytes, error)) return unexpected(error);
      ++summary.lines;
      summary.trade_count += trades.size();
      if (o.keep_trades) summary.trades.insert(summary.trades.end(), trades.begin(), trades.end());
      // Expectations go out frame by frame, so the list never has to be held whole.
      if (expect.is_open()) write_expectations(expect, trades);
    }
    if (!close()) return unexpected(error);
  }
  // ofstream writes are buffered, so a failure may show only when the stream is flushed here.
  if (expect.is_open() && !expect.flush())
    return unexpected(fmt::format("{}: write failed", o.expect_path.string()));
  return summary;
}

// Writes one tab-separated line per trade: venue, symbol, exchange and receive nanoseconds, price,
// size, trade id, buy or sell, and 1 or 0 for kept.
void write_expectations(std::ostream& out, const std::vector<EncodedTrade>& trades) {
  std::string line;
  for (const EncodedTrade& e : trades) {
    const Trade& t = e.trade;
    line.clear();
    fmt::format_to(std::back_inserter(line), "{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n",
                   display_venue(t.instrument.venue), t.instrument.symbol.view(), t.exchange_ns,
                   t.receive_ns, format_decimal(t.price), format_decimal(t.size), t.trade_id,
                   t.side == Side::Buy ? "buy" : "sell", e.kept ? 1 : 0);
    out << line;
  }
}

}  // namespace qel::capture
