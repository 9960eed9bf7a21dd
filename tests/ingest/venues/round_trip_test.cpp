// Capture generator -> capture files -> read_raw_file -> feed callbacks gives back exactly the
// trades the generator encoded (less late trades and non-trade frames).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture/capture.h"
#include "ingest/feeds.h"
#include "store/raw_file.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test object, removed with everything in it when the object is destroyed.
struct TempDir {
  fs::path path;
  TempDir() {
    static int n = 0;
    // The process id and a per-process counter keep parallel test processes, and several TempDirs
    // in one test, from sharing a path.
    path = fs::temp_directory_path() / ("qel_ingest_rt_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    // Clears anything left at this path by an earlier run that had the same pid.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

constexpr std::int64_t kStart = 1'704'164'400'000'000'000;  // 2024-01-02T03:00:00Z

// Reads back one feed's capture tree raw/<venue>/<symbol>/trades/<day>/<hour file> and returns
// every trade its decoder yields. The count of lines read is added to `lines`, so the caller can
// total it over all feeds.
std::vector<Trade> decode_files(const VenueFeed& feed, const fs::path& data_dir, std::uint64_t& lines) {
  fs::path dir = data_dir / "raw" / std::string(display_venue(feed.venue)) / std::string(feed.symbol) / "trades";
  std::vector<fs::path> files;
  for (const auto& day : fs::directory_iterator(dir))
    for (const auto& f : fs::directory_iterator(day.path())) files.push_back(f.path());
  // directory_iterator gives no order; sorting the full paths puts day folders and then hour files
  // into time order, so trades come back in capture order.
  std::sort(files.begin(), files.end());
  std::vector<Trade> out;
  for (const fs::path& f : files) {
    auto raw = read_raw_file(f);
    EXPECT_TRUE(raw) << f;
    if (!raw) continue;
    // A nonzero salvaged count would mean the reader had to recover a damaged file, which a fresh
    // capture must never need.
    EXPECT_EQ(raw->salvaged, 0u);
    // Each line's capture timestamp is passed as the receive time; non-trade and late lines are
    // expected to add nothing to `out`.
    for (const RawLine& line : raw->lines) feed.decoder(line.payload, line.timestamp, out);
    lines += raw->lines.size();
  }
  return out;
}

TEST(CaptureRoundTrip, EveryFeedGivesBackItsEncodedTrades) {
  TempDir tmp;
  capture::CaptureOptions o;
  o.data_dir = tmp.path;
  // Starting 55 minutes into the hour with a 600 s run covers 03:55 to 04:05, so each of the 16
  // feeds writes two hour files: 32 in all.
  o.start_ns = kStart + 3'300'000'000'000;  // 55 minutes in: the capture spans two hour files
  o.duration_ns = 600'000'000'000;
  o.trades_per_second = 4;
  o.seed = 7;
  o.non_trade_share = 0.05;
  o.late_share = 0.1;
  // A small member size, so files are written as many compressed members and read back across
  // member boundaries.
  o.lines_per_member = 97;
  auto summary = capture::write_capture(o);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->files.size(), 32u);

  std::uint64_t lines = 0;
  for (const VenueFeed& feed : VENUE_FEEDS) {
    SCOPED_TRACE(std::string(display_venue(feed.venue)));
    std::vector<Trade> want;
    std::size_t late = 0;
    // Each encoded trade carries `kept`; only kept ones must come back, and the rest count as
    // late.
    for (const capture::EncodedTrade& e : summary->trades) {
      if (e.trade.instrument.venue != feed.venue) continue;
      if (e.kept) want.push_back(e.trade);
      else ++late;
    }
    EXPECT_GT(want.size(), 500u);
    if (feed.venue != Venue::BinanceUsdm) {
      // Every feed except BinanceUsdm must show more than 20 late trades, so the dropping is
      // really exercised.
      EXPECT_GT(late, 20u);
    }
    std::vector<Trade> got = decode_files(feed, tmp.path, lines);
    ASSERT_EQ(got.size(), want.size());
    // Order is compared as well as content, so decoding must keep file and line order.
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "trade " << i;
  }
  // Every line the capture wrote, trade or not, must be read back across all feeds.
  EXPECT_EQ(lines, summary->lines);
}

TEST(CaptureRoundTrip, AppendAddsMembersAndSeedIsDeterministic) {
  TempDir a, b;
  capture::CaptureOptions o;
  o.venues = {Venue::Okx};
  o.start_ns = kStart;
  o.duration_ns = 60'000'000'000;
  o.trades_per_second = 5;
  o.seed = 3;
  o.data_dir = a.path;
  // Two runs with the same seed and options into different directories must write byte-identical
  // files.
  ASSERT_TRUE(capture::write_capture(o));
  o.data_dir = b.path;
  ASSERT_TRUE(capture::write_capture(o));
  // kStart is 03:00 on 2024-01-02, so a 60 s run lands wholly in that day's hour-03 file.
  fs::path rel = fs::path("raw/okx/BTC-USDT-SWAP/trades/2024-01-02/03.jsonl.gz");
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  std::string first = slurp(a.path / rel);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first, slurp(b.path / rel));

  // A later minute appended to the same hour file: both runs' lines read back in order.
  o.data_dir = a.path;
  // Two minutes after the first run's start, still inside hour 03, so the same file is appended
  // to.
  o.start_ns = kStart + 120'000'000'000;
  o.append = true;
  o.seed = 4;
  auto second = capture::write_capture(o);
  ASSERT_TRUE(second);
  auto raw = read_raw_file(a.path / rel);
  ASSERT_TRUE(raw);
  auto one = read_raw_file(b.path / rel);
  ASSERT_TRUE(one);
  // The appended file holds the first run's lines followed by the second run's lines, as counted
  // in its summary.
  EXPECT_EQ(raw->lines.size(), one->lines.size() + second->lines);
  // The boundary check: the first run's last line is earlier than the second run's first line, so
  // appending adds at the end instead of merging.
  EXPECT_LT(raw->lines[one->lines.size() - 1].timestamp, raw->lines[one->lines.size()].timestamp);
}

TEST(CaptureCli, BadArgumentsGiveUsageAndStatus2) {
  // Missing data dir or value, a venue with no feed or an unknown name, shares outside 0..1, a
  // zero rate, a negative duration, zero member lines, a negative seed, a bad start time and an
  // unknown flag must each be refused.
  const std::vector<std::vector<const char*>> bad = {
      {"qel-capture"},
      {"qel-capture", "--data-dir"},
      {"qel-capture", "--data-dir", "/tmp/x", "--venues", "binance-spot"},
      {"qel-capture", "--data-dir", "/tmp/x", "--venues", "okx,nope"},
      {"qel-capture", "--data-dir", "/tmp/x", "--late", "1.5"},
      {"qel-capture", "--data-dir", "/tmp/x", "--non-trade", "-0.1"},
      {"qel-capture", "--data-dir", "/tmp/x", "--rate", "0"},
      {"qel-capture", "--data-dir", "/tmp/x", "--duration", "-5"},
      {"qel-capture", "--data-dir", "/tmp/x", "--member-lines", "0"},
      {"qel-capture", "--data-dir", "/tmp/x", "--seed", "-1"},
      {"qel-capture", "--data-dir", "/tmp/x", "--start", "yesterday"},
      {"qel-capture", "--data-dir", "/tmp/x", "--frobnicate", "1"},
  };
  for (const auto& args : bad) {
    std::ostringstream out, err;
    // Status 2 with usage on err and nothing on out; the last argument names the failing case.
    EXPECT_EQ(capture::capture_main(static_cast<int>(args.size()), args.data(), out, err), 2) << args.back();
    EXPECT_NE(err.str().find("usage: qel-capture"), std::string::npos);
    EXPECT_TRUE(out.str().empty());
  }
  TempDir tmp;
  std::string dir = tmp.path.string();
  std::string expect = (tmp.path / "expect.tsv").string();
  // Two venues over 30 s from 03:00 fit in one hour file each, which gives the "2 files" checked
  // below.
  const char* good[] = {"qel-capture", "--data-dir", dir.c_str(), "--venues", "bitfinex,deribit",
                        "--start", "2024-01-02T03:00:00Z", "--duration", "30", "--expect", expect.c_str()};
  std::ostringstream out, err;
  EXPECT_EQ(capture::capture_main(11, good, out, err), 0) << err.str();
  // The on-disk path uses tBTCF0_USTF0, while the expectation list below writes the symbol as
  // tBTCF0:USTF0.
  EXPECT_TRUE(fs::exists(tmp.path / "raw/bitfinex/tBTCF0_USTF0/trades/2024-01-02/03.jsonl.gz"));
  std::ifstream f(expect);
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  // rfind(x, 0) == 0 is a prefix test on the first line.
  EXPECT_EQ(line.rfind("bitfinex\ttBTCF0:USTF0\t", 0), 0u) << line;
  // The list is written as it grows: one line for every trade the summary counts.
  std::size_t count = 1;
  while (std::getline(f, line)) ++count;
  // The lines of the expect file, counted from the first, must equal the trade count in the
  // summary line.
  EXPECT_NE(out.str().find(", " + std::to_string(count) + " trades in 2 files"), std::string::npos) << out.str();
}

TEST(CaptureCli, UnwritableDirectoryIsReportedNotCrashed) {
  TempDir tmp;
  // A regular file where a directory must go makes the data dir impossible to create.
  fs::path blocker = tmp.path / "file";
  std::ofstream(blocker) << "x";
  std::string dir = (blocker / "data").string();
  const char* args[] = {"qel-capture", "--data-dir", dir.c_str(), "--venues", "okx", "--duration", "5"};
  std::ostringstream out, err;
  // Status 1 is the run failure, as opposed to 2 for bad arguments, and err must name the blocking
  // path.
  EXPECT_EQ(capture::capture_main(7, args, out, err), 1);
  EXPECT_NE(err.str().find(blocker.string()), std::string::npos) << err.str();
  EXPECT_TRUE(out.str().empty());
}

// VENUE_FEEDS has a fixed order of 16 feeds; display names, symbols and decoder pointers are
// pinned.
TEST(VenueFeeds, TableOrderSymbolsAndCallbacks) {
  const std::pair<const char*, const char*> rows[] = {
      {"binance-usdm", "BTCUSDT"}, {"gate-futures", "BTC_USDT"}, {"bybit-linear", "BTCUSDT"},
      {"hyperliquid", "BTC"},      {"okx", "BTC-USDT-SWAP"},    {"htx-swap", "BTC-USDT"},
      {"phemex", "BTCUSDT"},       {"deribit", "BTC-PERPETUAL"}, {"kraken-futures", "PF_XBTUSD"},
      {"blofin", "BTC-USDT"},      {"bitunix", "BTCUSDT"},       {"mexc", "BTC_USDT"},
      {"bitget", "BTCUSDT"},       {"bingx", "BTC-USDT"},        {"crypto-com", "BTCUSD-PERP"},
      {"bitfinex", "tBTCF0_USTF0"},
  };
  ASSERT_EQ(VENUE_FEEDS.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(display_venue(VENUE_FEEDS[i].venue), rows[i].first) << i;
    EXPECT_EQ(VENUE_FEEDS[i].symbol, rows[i].second) << i;
  }
  EXPECT_EQ(VENUE_FEEDS[0].decoder, &decode_trades_binance_usdm);
  EXPECT_EQ(VENUE_FEEDS[15].decoder, &decode_trades_bitfinex);
  EXPECT_EQ(find_venue_feed(Venue::Okx)->decoder, &decode_trades_okx);
  // BinanceSpot has no feed, so the lookup gives nullptr.
  EXPECT_EQ(find_venue_feed(Venue::BinanceSpot), nullptr);
}

}  // namespace
}  // namespace qel
