/*
 * Tests one funding poll cycle. A cycle queries every venue's current rate, open interest and
 * prices, then builds a snapshot of per-venue rows with averages. It appends the snapshot's JSON
 * line to a file named for the UTC day and stores the snapshot in the shared holder. The fixture
 * points a FundingPollConfig at the stub, a per-test temporary directory and Harness clocks, with
 * client mode read through a flag the test flips. Other tests pin the task loop's waits, appends
 * to missing, unfinished or blocked files, the averages, and the exact number and escape forms of
 * the line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "server/history/funding_poll.h"
#include "server/history/harness.h"
#include "server/history/log_capture.h"

namespace qel::history {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::int64_t kDay0 = 1'767'225'600'000;  // 2026-01-01 00:00 UTC

// Reads a whole file as bytes; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts newline characters, that is the finished lines.
long lines(const fs::path& p) {
  const std::string all = slurp(p);
  return std::count(all.begin(), all.end(), '\n');
}

// Every venue answers with a readable reply.
void serve_full(test::VenueStub& stub) {
  // Mark 60060 over index 60000 gives a basis of (60060 − 60000) / 60000 × 10000 = 10 bps.
  stub.json("GET", "/fapi/v1/premiumIndex", 200,
            R"({"symbol":"BTCUSDT","markPrice":"60060","indexPrice":"60000","lastFundingRate":"0.00010000",)"
            R"("nextFundingTime":1767254400000})");
  stub.json("GET", "/fapi/v1/openInterest", 200, R"({"openInterest":"80000","symbol":"BTCUSDT"})");
  // Mark 59994 under index 60000 gives −1 bps; the rate −0.00002 scales to −0.002.
  stub.json("GET", "/v5/market/tickers", 200,
            R"({"retCode":0,"result":{"list":[{"fundingRate":"-0.00002","nextFundingTime":"1767254400000",)"
            R"("markPrice":"59994","indexPrice":"60000","openInterest":"50000"}]}})");
  stub.json("GET", "/api/v5/public/funding-rate", 200,
            R"({"code":"0","data":[{"fundingRate":"0.00008","fundingTime":"1767254400000"}]})");
  stub.json("GET", "/api/v5/public/open-interest", 200, R"({"code":"0","data":[{"oiCcy":"20000"}]})");
  // A 4-hour interval doubles the rate into 8-hour terms: 0.0001 × 2 × 100 = 0.02.
  stub.json("GET", "/api/v2/mix/market/current-fund-rate", 200,
            R"({"data":[{"fundingRate":"0.0001","fundingRateInterval":"4","nextUpdate":"1767240000000"}]})");
  // A size of "0" is kept as oi_btc 0.0, not dropped.
  stub.json("GET", "/api/v2/mix/market/open-interest", 200, R"({"data":{"openInterestList":[{"size":"0"}]}})");
  // Hourly funding 0.0000125 × 8 × 100 = 0.01, and mark 60030 over oracle 60000 gives 5 bps.
  stub.json("POST", "/info", 200,
            R"([{"universe":[{"name":"BTC"}]},[{"funding":"0.0000125","markPx":"60030","oraclePx":"60000",)"
            R"("openInterest":"10000"}]])");
}

// apr_pct is rate_8h_pct × 3 × 365: 0.01 × 1095 = 10.95.
const std::string kBinanceRow =
    R"({"venue":"binance","rate":0.0001,"interval_hours":8.0,"rate_8h_pct":0.01,"apr_pct":10.95,)"
    R"("next_ms":1767254400000,"basis_bps":10.0,"oi_btc":80000.0})";
// Bitget's reply gives no prices, so basis_bps is null.
const std::string kBitgetRow =
    R"({"venue":"bitget","rate":0.0001,"interval_hours":4.0,"rate_8h_pct":0.02,"apr_pct":21.9,)"
    R"("next_ms":1767240000000,"basis_bps":null,"oi_btc":0.0})";

class FundingPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel or repeated runs from sharing a directory.
    dir_ = fs::temp_directory_path() /
           ("qel_funding_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything a crashed earlier run left behind.
    fs::remove_all(dir_);
    config_.funding_dir = dir_ / "data" / "funding";
    config_.client = h_.client;
    config_.venues = VenueEndpoints::all_at(stub_.base());
    config_.latest = std::make_shared<FundingLatest>();
    // Both are read through callbacks at each call, so a test can change them between or during
    // cycles.
    config_.client_mode = [this] { return client_mode_; };
    config_.wall_ms = [this] { return h_.wall_ms; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // True when a poll ran, false with client mode off.
  bool cycle() { return h_.run(funding_poll_cycle(config_)); }
  fs::path day_file(const char* day) { return config_.funding_dir / (std::string(day) + ".jsonl"); }
  // Copies the snapshot out under the holder's lock.
  std::optional<FundingSnapshot> latest() { return *config_.latest->lock(); }

  testing::Harness h_;
  test::VenueStub stub_;
  FundingPollConfig config_;
  bool client_mode_ = true;
  fs::path dir_;
};

TEST_F(FundingPoll, FullCycleAppendsTheGoldenLineAndKeepsTheSnapshot) {
  serve_full(stub_);
  h_.wall_ms = kDay0;
  ASSERT_TRUE(cycle());
  // Rows with positive open interest weight the 8-hour rate: (800 − 100 + 160 + 100) / 160000 =
  // 0.006, with Bitget's zero excluded. APR is 0.006 × 1095. The mean over all five rows is 0.046
  // / 5 = 0.0092.
  const std::string golden =
      R"({"at_ms":1767225600000,"venues":[)" + kBinanceRow +
      R"(,{"venue":"bybit","rate":-0.00002,"interval_hours":8.0,"rate_8h_pct":-0.002,"apr_pct":-2.19,)"
      R"("next_ms":1767254400000,"basis_bps":-1.0,"oi_btc":50000.0},)"
      R"({"venue":"okx","rate":0.00008,"interval_hours":8.0,"rate_8h_pct":0.008,"apr_pct":8.76,)"
      R"("next_ms":1767254400000,"basis_bps":null,"oi_btc":20000.0},)" +
      kBitgetRow +
      R"(,{"venue":"hyperliquid","rate":0.0000125,"interval_hours":1.0,"rate_8h_pct":0.01,"apr_pct":10.95,)"
      R"("next_ms":null,"basis_bps":5.0,"oi_btc":10000.0}],)"
      R"("weighted_8h_pct":0.006,"weighted_apr_pct":6.570000000000001,"mean_8h_pct":0.009200000000000002,"failed":[]})";
  // One line, ending in a newline, for the cycle.
  EXPECT_EQ(slurp(day_file("2026-01-01")), golden + "\n");
  auto kept = latest();
  ASSERT_TRUE(kept.has_value());
  // The stored snapshot prints to the same text as the file line.
  EXPECT_EQ(funding_line(*kept), golden);

  // The seven GETs with their exact queries, and the POST.
  std::vector<std::string> targets;
  for (const auto& r : stub_.requests()) targets.push_back(r.method + " " + r.target);
  // Requests may go out in any order, but each endpoint is asked once, with exactly these queries.
  EXPECT_THAT(targets, ::testing::UnorderedElementsAre(
                           "GET /fapi/v1/premiumIndex?symbol=BTCUSDT", "GET /fapi/v1/openInterest?symbol=BTCUSDT",
                           "GET /v5/market/tickers?category=linear&symbol=BTCUSDT",
                           "GET /api/v5/public/funding-rate?instId=BTC-USDT-SWAP",
                           "GET /api/v5/public/open-interest?instId=BTC-USDT-SWAP",
                           "GET /api/v2/mix/market/current-fund-rate?symbol=BTCUSDT&productType=usdt-futures",
                           "GET /api/v2/mix/market/open-interest?symbol=BTCUSDT&productType=usdt-futures",
                           "POST /info"));
  EXPECT_EQ(targets.back(), "POST /info");  // after all seven GETs

  // The next cycle appends its own line.
  h_.wall_ms = kDay0 + 60'000;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(lines(day_file("2026-01-01")), 2);
  EXPECT_EQ(latest()->at_ms, kDay0 + 60'000);
}

// Binance's open interest fails but its row stays, and Bybit's 429 is a failure. An empty OKX data
// list and Hyperliquid's 500 reply both fail as changed shape, since the POST's status is ignored
// and its body reaches the reader.
TEST_F(FundingPoll, PartialAndFailedCyclesListOneTextPerVenueInOrder) {
  testing::LogCapture logs;
  serve_full(stub_);
  stub_.json("GET", "/fapi/v1/openInterest", 500, "{}");  // dropped: the row only loses oi_btc
  stub_.json("GET", "/v5/market/tickers", 429, "{}");
  stub_.json("GET", "/api/v5/public/funding-rate", 200, R"({"data":[]})");
  stub_.json("POST", "/info", 500, R"({"error":"internal"})");
  h_.wall_ms = kDay0;
  ASSERT_TRUE(cycle());
  const std::string b = stub_.base();
  const std::string bybit_text =
      "The request to " + b + "/v5/market/tickers?category=linear&symbol=BTCUSDT returned HTTP 429 Too Many Requests.";
  // Only Binance and Bitget rows remain. Binance's oi_btc is null and Bitget's is 0, so no
  // positive weight exists and both weighted averages are null. The mean is (0.01 + 0.02) / 2 =
  // 0.015, and failures list in venue order.
  const std::string partial =
      R"({"at_ms":1767225600000,"venues":[)" +
      kBinanceRow.substr(0, kBinanceRow.find("80000.0")) + "null}," + kBitgetRow +
      R"(],"weighted_8h_pct":null,"weighted_apr_pct":null,"mean_8h_pct":0.015,"failed":[")" + bybit_text +
      R"(","The okx reply changed shape.","The hyperliquid reply changed shape."]})";
  EXPECT_EQ(slurp(day_file("2026-01-01")), partial + "\n");
  EXPECT_THAT(logs.text(), HasSubstr("some venues did not answer the funding poll"));
  EXPECT_THAT(logs.text(), HasSubstr("The okx reply changed shape."));

  // Nothing routed: every request is answered 404 (the Hyperliquid 404 body is JSON and reaches
  // its reader). Still a snapshot and a line.
  test::VenueStub dark;
  config_.venues = VenueEndpoints::all_at(dark.base());
  h_.wall_ms = kDay0 + 1;
  ASSERT_TRUE(cycle());
  const std::string d = dark.base();
  // Builds one quoted failure text for a path on the unrouted stub.
  auto nf = [&](const std::string& path) { return "\"The request to " + d + path + " returned HTTP 404 Not Found.\""; };
  // No open-interest failure appears; each venue contributes one text, from its rate request.
  const std::string failed =
      R"({"at_ms":1767225600001,"venues":[],"weighted_8h_pct":null,"weighted_apr_pct":null,"mean_8h_pct":null,)"
      R"("failed":[)" +
      nf("/fapi/v1/premiumIndex?symbol=BTCUSDT") + "," + nf("/v5/market/tickers?category=linear&symbol=BTCUSDT") +
      "," + nf("/api/v5/public/funding-rate?instId=BTC-USDT-SWAP") + "," +
      nf("/api/v2/mix/market/current-fund-rate?symbol=BTCUSDT&productType=usdt-futures") +
      R"(,"The hyperliquid reply changed shape."]})";
  // The fully failed cycle still appends its line after the partial one in the same day file.
  EXPECT_EQ(slurp(day_file("2026-01-01")), partial + "\n" + failed + "\n");
  EXPECT_EQ(latest()->at_ms, kDay0 + 1);
  EXPECT_TRUE(latest()->venues.empty());
}

// With client mode off a cycle sends nothing, creates no directory and leaves the holder empty.
TEST_F(FundingPoll, OutsideClientModeNothingIsSentOrWritten) {
  serve_full(stub_);
  client_mode_ = false;
  EXPECT_FALSE(cycle());
  EXPECT_EQ(stub_.count(), 0u);
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_FALSE(latest().has_value());

  // The task asks again every cycle, waiting the period after each one.
  std::vector<std::chrono::nanoseconds> waits;
  int cycles = 0;
  // Cycle 1 runs with mode off and the sleep counts 1. Cycle 2 is also off; its sleep counts 2 and
  // turns mode on. Cycle 3 polls once, then the sleep counts 3 and returns false, ending the task
  // after three 60-second waits.
  config_.sleep = [&](std::chrono::nanoseconds d) -> boost::asio::awaitable<bool> {
    waits.push_back(d);
    client_mode_ = ++cycles >= 2;  // client mode from the third cycle on
    co_return cycles < 3;
  };
  h_.run(funding_poll_task(config_));
  EXPECT_EQ(waits, std::vector<std::chrono::nanoseconds>(3, std::chrono::seconds(60)));
  EXPECT_EQ(stub_.count(), 8u);  // one cycle's requests
  EXPECT_TRUE(latest().has_value());
}

// The last millisecond of a day, kDay0 + 86,399,999, goes to that day's file; one millisecond
// later starts the next file.
TEST_F(FundingPoll, LinesGoToTheFileOfTheirUtcDay) {
  serve_full(stub_);
  h_.wall_ms = kDay0 + 86'399'999;
  cycle();
  h_.wall_ms = kDay0 + 86'400'000;
  cycle();
  EXPECT_THAT(slurp(day_file("2026-01-01")), HasSubstr(R"({"at_ms":1767311999999,)"));
  EXPECT_THAT(slurp(day_file("2026-01-02")), ::testing::StartsWith(R"({"at_ms":1767312000000,)"));
  // Negative times round down to the previous day rather than toward zero.
  EXPECT_EQ(funding_day_text(-1), "1969-12-31");
  EXPECT_EQ(funding_day_text(0), "1970-01-01");
}

// A regular file sits where the directory should be. Cycles still succeed and replace the
// snapshot, the file is left as it was, and the append reports failure with an empty optional.
TEST_F(FundingPoll, AFileInTheDirectorysPlaceLosesLinesSilently) {
  serve_full(stub_);
  fs::create_directories(dir_ / "data");
  std::ofstream(config_.funding_dir) << "not a directory";
  h_.wall_ms = kDay0;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(latest()->at_ms, kDay0);
  h_.wall_ms = kDay0 + 60'000;
  ASSERT_TRUE(cycle());
  EXPECT_EQ(latest()->at_ms, kDay0 + 60'000);  // still replaced
  EXPECT_EQ(slurp(config_.funding_dir), "not a directory");
  EXPECT_FALSE(append_history_line(config_.funding_dir, "2026-01-01", "{}").has_value());
}

// A broken holder keeps the first snapshot, yet the second cycle still appends its line.
TEST_F(FundingPoll, ABrokenHolderKeepsItsSnapshot) {
  serve_full(stub_);
  h_.wall_ms = kDay0;
  cycle();
  config_.latest->mark_broken();
  h_.wall_ms = kDay0 + 60'000;
  cycle();
  EXPECT_EQ(latest()->at_ms, kDay0);
  EXPECT_EQ(lines(day_file("2026-01-01")), 2);
}

// Each case starts from a fresh directory. An unfinished last line gets a newline before the new
// line so the two never merge, and a missing directory and file are created.
TEST_F(FundingPoll, ALineIsNeverGluedToAnUnfinishedOne) {
  const fs::path dir = dir_ / "funding";
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "{\"b\":2}\n"},
      {"empty", "", "{\"b\":2}\n"},
      {"finished", "{\"a\":1}\n", "{\"a\":1}\n{\"b\":2}\n"},
      {"unfinished", "{\"a\":1}", "{\"a\":1}\n{\"b\":2}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    if (c.before) {
      fs::create_directories(dir);
      std::ofstream(dir / "2026-01-01.jsonl", std::ios::binary) << *c.before;
    }
    ASSERT_TRUE(append_history_line(dir, "2026-01-01", R"({"b":2})").has_value());
    EXPECT_EQ(slurp(dir / "2026-01-01.jsonl"), c.after);
  }
}

// With weights 3 and 1: (0.25 × 3 + 0.75 × 1) / 4 = 0.375, APR 0.375 × 1095 = 410.625, unweighted
// mean 0.5.
TEST(FundingAverages, WeightedMeanOverPositiveOpenInterestOnly) {
  auto row = [](double r8, std::optional<double> oi) {
    VenueFunding v;
    v.venue = "x";
    v.rate_8h_pct = r8;
    v.oi_btc = oi;
    return v;
  };
  FundingSnapshot s;
  s.venues = {row(0.25, 3.0), row(0.75, 1.0)};
  fill_funding_averages(s);
  std::string line = funding_line(s);
  EXPECT_THAT(line, HasSubstr(R"("weighted_8h_pct":0.375,"weighted_apr_pct":410.625,"mean_8h_pct":0.5,)"));

  FundingSnapshot no_oi;
  // Missing, zero and negative open interest all carry no weight, so the weighted averages are
  // absent while the mean (0.25 + 0.75 + 0.5) / 3 = 0.5 remains.
  no_oi.venues = {row(0.25, std::nullopt), row(0.75, 0.0), row(0.5, -4.0)};
  fill_funding_averages(no_oi);
  EXPECT_FALSE(no_oi.weighted_8h_pct.has_value());
  EXPECT_FALSE(no_oi.weighted_apr_pct.has_value());
  EXPECT_EQ(no_oi.mean_8h_pct, 0.5);

  FundingSnapshot none;
  // With no rows the mean is absent too.
  fill_funding_averages(none);
  EXPECT_FALSE(none.mean_8h_pct.has_value());

  // An overflowing rate prints as null, in its row and in the averages it makes infinite.
  auto big = make_venue_row("bybit", 1e306, 1e-10, std::nullopt, std::nullopt, std::nullopt, 2.0);
  EXPECT_TRUE(std::isinf(big.rate_8h_pct));
  FundingSnapshot inf;
  inf.venues = {big};
  fill_funding_averages(inf);
  line = funding_line(inf);
  EXPECT_THAT(line, HasSubstr(R"("rate_8h_pct":null,"apr_pct":null,)"));
  EXPECT_THAT(line, HasSubstr(R"("weighted_8h_pct":null,"weighted_apr_pct":null,"mean_8h_pct":null,)"));
}

// Numbers print in shortest form, always with a fraction or an exponent. Whole values get ".0" and
// small values unpadded exponents such as 1e-6. 2e16 prints as "2e+16" while 1e15 stays fixed, and
// NaN prints as null.
TEST(FundingLine, FloatFormsAndEscapes) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.00003, "0.00003"}, {8.0, "8.0"},   {-0.0, "-0.0"}, {0.0, "0.0"}, {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},   {2e16, "2e+16"}, {1e15, "1000000000000000.0"}, {123.456, "123.456"},
      {0.00001, "0.00001"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    FundingSnapshot s;
    s.mean_8h_pct = c.v;
    EXPECT_THAT(funding_line(s), HasSubstr(std::string("\"mean_8h_pct\":") + c.text + ",")) << c.text;
  }
  FundingSnapshot s;
  s.failed = {"a\"b\\c\n\x01"};
  EXPECT_THAT(funding_line(s), HasSubstr(R"("failed":["a\"b\\c\n\u0001"])"));
}

}  // namespace
}  // namespace qel::history
