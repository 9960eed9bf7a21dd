// GET /api/footprint on the router: refusals and their order, the seconds path over injected
// 10-second sources, the minutes path with candle history and archived cells, the trimming
// options, the imbalance re-mark, and a job that fails.
#include <gtest/gtest.h>

#include "core/timeframe.h"
#include "route_fixture.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"
#include "support/fpc_writer.h"
#include "support/klines_writer.h"

namespace qel::footprint::test {
namespace {

using FootprintRoute = FootprintRouteFixture;

// Two bars one minute apart; the upper row of the first is a 2.5x buy imbalance over the row
// below it (marked at ratio 2, not at the configured 3).
Json two_bars(std::string_view instrument = "binance-usdm:BTCUSDT") {
  return export_doc(instrument, Json::array({export_bar(kNoon, {{65000, 1.0, 0.0}, {65001, 0.0, 2.5}}),
                                             export_bar(kNoon + 60, {{65002, 1.0, 1.0}})}));
}

TEST_F(FootprintRoute, RefusalsComeInTheirOrderWithTheValueAsSent) {
  static_chart(two_bars());
  struct Case {
    std::string query;
    std::string error;
  };
  const Case cases[] = {
      {"imb_ratio=1", "imb_ratio 1 is not allowed. It must be greater than 1 and at most 100."},
      {"imb_ratio=1.000000000", "imb_ratio 1.000000000 is not allowed. It must be greater than 1 and at most 100."},
      {"imb_ratio=1.0001", "imb_ratio 1.0001 is not allowed. It can have at most three decimal places."},
      {"imb_ratio=100.001", "imb_ratio 100.001 is not allowed. It must be greater than 1 and at most 100."},
      {"imb_ratio=abc", R"(imb_ratio abc: not a plain decimal number: "abc")"},
      {"imb_ratio=", "imb_ratio : empty decimal string"},
      {"imb_ratio=1e3", R"(imb_ratio 1e3: not a plain decimal number: "1e3")"},
      {"imb_ratio=1.0000000001",
       R"(imb_ratio 1.0000000001: "1.0000000001" has 10 fractional digits, more than the 9 that can be )"
       "represented exactly"},
      {"imb_min=-0.5", "imb_min -0.5 is not allowed. It must be from 0 to 1000 BTC."},
      {"imb_min=1000.000000001", "imb_min 1000.000000001 is not allowed. It must be from 0 to 1000 BTC."},
      {"imb_min=x", R"(imb_min x: not a plain decimal number: "x")"},
      {"imb_stack=2.5", "imb_stack 2.5 is not a whole number of price levels."},
      {"imb_stack=-3", "imb_stack -3 is not a whole number of price levels."},
      {"imb_stack=", "imb_stack  is not a whole number of price levels."},
      {"imb_stack=99999999999999999999", "imb_stack 99999999999999999999 is not a whole number of price levels."},
      {"imb_stack=21", "imb_stack 21 is not allowed. It must be from 2 to 20 price levels."},
      {"imb_stack=1", "imb_stack 1 is not allowed. It must be from 2 to 20 price levels."},
      // Form decoding: "+" is a space (the decimal reader trims it), escapes are decoded.
      {"imb_ratio=%2B0.5", "imb_ratio +0.5 is not allowed. It must be greater than 1 and at most 100."},
      {"imb_ratio=0.5+", "imb_ratio 0.5  is not allowed. It must be greater than 1 and at most 100."},
      // The last value of a name counts.
      {"imb_stack=5&imb_stack=30", "imb_stack 30 is not allowed. It must be from 2 to 20 price levels."},
      // The overrides come first, in the order ratio, min, stack; the timeframe after them.
      {"imb_stack=21&imb_ratio=1&imb_min=-1", "imb_ratio 1 is not allowed. It must be greater than 1 and at most 100."},
      {"imb_stack=21&imb_min=-1", "imb_min -1 is not allowed. It must be from 0 to 1000 BTC."},
      {"timeframe=15s&imb_min=-1", "imb_min -1 is not allowed. It must be from 0 to 1000 BTC."},
      {"timeframe=15s&imb_stack=0", "imb_stack 0 is not allowed. It must be from 2 to 20 price levels."},
      {"timeframe=15s", parse_timeframe("15s").error()},
      {"timeframe=60m", parse_timeframe("60m").error()},
      {"timeframe=", parse_timeframe("").error()},
  };
  for (const Case& c : cases) {
    auto a = get(c.query);
    EXPECT_EQ(a.status, 400) << c.query;
    EXPECT_EQ(a.body, Json({{"error", c.error}}).dump()) << c.query;
  }
}

TEST_F(FootprintRoute, AcceptedOverridesAndIgnoredBadValues) {
  static_chart(two_bars());
  for (const char* q : {"imb_ratio=1.001", "imb_ratio=100", "imb_ratio=+2", "imb_min=0", "imb_min=1000",
                        "imb_stack=2", "imb_stack=20", "imb_stack=%2B4", "since=abc", "since=", "rows=x",
                        "limit=-1", "before=1.5", "footprint_days=many", "cells=--1", "unknown=1"}) {
    auto a = get(q);
    EXPECT_EQ(a.status, 200) << q << " " << a.body;
    // A since that does not read is no since: the whole answer, not an incremental one.
    EXPECT_FALSE(a.json.contains("partial")) << q;
    EXPECT_EQ(a.json.at("bars").size(), 2u) << q;
  }
}

TEST_F(FootprintRoute, ImbalanceMarksFollowTheRequestOrTheSettings) {
  static_chart(two_bars());
  // The configured 3.0 with no override: the answer stays as its source made it.
  auto plain = get("");
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.json.contains("imbalance_view"));
  EXPECT_FALSE(plain.json["bars"][0]["levels"][1].contains("imb"));

  // A ratio of 2 marks the 2.5x row.
  auto two = get("imb_ratio=2");
  ASSERT_EQ(two.status, 200);
  EXPECT_EQ(two.json["bars"][0]["levels"][1]["imb"], "buy");
  EXPECT_EQ(two.json["imbalance_view"]["ratio_milli"], 2000);
  EXPECT_EQ(two.json["imbalance_view"]["from_config"], Json::array({"min_volume", "stack"}));

  // The same ratio from the settings file.
  {
    std::ifstream in(config() / "weights.toml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    text.replace(text.find("imbalance_ratio = 3.0"), 21, "imbalance_ratio = 2.0");
    std::ofstream(config() / "weights.toml") << text;
  }
  auto configured = get("");
  ASSERT_EQ(configured.status, 200);
  EXPECT_EQ(configured.json["bars"][0]["levels"][1]["imb"], "buy");
  EXPECT_EQ(configured.json["imbalance_view"]["ratio_milli"], 2000);
  EXPECT_EQ(configured.json["imbalance_view"]["from_config"], Json::array({"ratio_milli", "min_volume", "stack"}));
}

TEST_F(FootprintRoute, SettingsFallBackNoteIsDebugOnPollsAndWarningOtherwise) {
  static_chart(two_bars());
  std::filesystem::remove(config() / "weights.toml");
  const std::string note = "order-flow marks and footprint outline fell back why=" + (config() / "weights.toml").string() +
                           " could not be read, so the order-flow marks use their own defaults";
  log_.clear();
  ASSERT_EQ(get("").status, 200);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"WARN " + note});
  for (const char* q : {"since=100", "since=nonsense"}) {
    log_.clear();
    ASSERT_EQ(get(q).status, 200);
    EXPECT_EQ(log_.lines(), std::vector<std::string>{"DEBUG " + note}) << q;
  }
}

// ---- The seconds path.

class SecondsPath : public FootprintRouteFixture {
 protected:
  // binance-usdm 10-second bars at S, S+10, S+20, S+30 (S on a 30-second boundary) and an okx
  // source that the seconds path leaves out.
  static constexpr std::int64_t kS = kNoon;
  void SetUp() override {
    FootprintRouteFixture::SetUp();
    static_chart(two_bars());
    std::vector<Fill> fills;
    for (int i = 0; i < 4; ++i) {
      const std::int64_t ms = (kS + 10 * i) * 1000;
      fills.push_back({ms + 1, "65000.0", "1", 'b'});
      fills.push_back({ms + 2, "65000.3", "2", 's'});
    }
    ctx_.sources_10s = {
        injected_source(data(), "binance-usdm", Venue::BinanceUsdm, "BTCUSDT",
                        snapshot_of(fills, 10, Venue::BinanceUsdm, "BTCUSDT")),
        injected_source(data(), "okx", Venue::Okx, "BTC-USDT-SWAP",
                        snapshot_of({{kS * 1000 + 5, "64000", "9", 'b'}}, 10, Venue::Okx, "BTC-USDT-SWAP")),
    };
  }
};

TEST_F(SecondsPath, TenSecondsIsTheAggregateAndLongerBarsAreRebucketed) {
  auto ten = get("timeframe=10s");
  ASSERT_EQ(ten.status, 200) << ten.body;
  EXPECT_EQ(bar_times(ten.json), (std::vector<std::int64_t>{kS, kS + 10, kS + 20, kS + 30}));
  EXPECT_EQ(ten.json["aggregated"], true);
  ASSERT_EQ(ten.json["venues"].size(), 2u);
  EXPECT_EQ(ten.json["venues"][1]["id"], "okx");
  EXPECT_EQ(ten.json["venues"][1]["bars"], 0);
  EXPECT_EQ(ten.json["summed"], Json::array({"binance-usdm"}));
  EXPECT_FALSE(ten.json.contains("archive"));

  auto thirty = get("timeframe=30s");
  ASSERT_EQ(thirty.status, 200) << thirty.body;
  EXPECT_EQ(bar_times(thirty.json), (std::vector<std::int64_t>{kS, kS + 30}));
  EXPECT_EQ(thirty.json["bars"][0]["trades"], 6);
  EXPECT_EQ(thirty.json["venues"], ten.json["venues"]);
  EXPECT_EQ(thirty.json["summed"], ten.json["summed"]);
  // "venues" then "summed", after what re-bucketing wrote.
  std::vector<std::string> keys;
  for (auto it = thirty.json.begin(); it != thirty.json.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 2, keys.end()), (std::vector<std::string>{"venues", "summed"}));
}

TEST_F(SecondsPath, SinceRowsAndTheMinuteOptionsThatDoNotApply) {
  auto since = get("timeframe=10s&since=" + std::to_string(kS + 20));
  ASSERT_EQ(since.status, 200);
  EXPECT_EQ(bar_times(since.json), (std::vector<std::int64_t>{kS + 20, kS + 30}));
  EXPECT_EQ(since.json["partial"], true);
  EXPECT_EQ(since.json["since"], kS + 20);

  // Rows: 0 works as 1, above 1000 as 1000.
  struct Case {
    const char* rows;
    int aggregation;
  };
  for (const Case& c : {Case{"0", 1}, Case{"5000", 1000}, Case{"3", 3}, Case{"bad", 10}}) {
    auto a = get(std::string("timeframe=10s&rows=") + c.rows);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["aggregation"], c.aggregation) << c.rows;
  }

  // cells, before, limit and footprint_days play no part here.
  auto ignored = get("timeframe=10s&limit=1&before=" + std::to_string(kS) + "&footprint_days=1&cells=5");
  EXPECT_EQ(ignored.json["bars"].size(), 4u);
  EXPECT_FALSE(ignored.json.contains("footprint_days"));
}

// ---- The minutes path with candle history and archived cells.

class MinutesPath : public FootprintRouteFixture {
 protected:
  // One-minute candles from `first` to `last` (seconds, inclusive).
  void candles(std::int64_t first, std::int64_t last) {
    std::vector<qel::test::KlineRecord> recs;
    for (std::int64_t t = first; t <= last; t += 60)
      recs.push_back({t * 1000, 65000, 65020, 64980, 65010, 2.0, 0.25, 4});
    qel::test::write_klines_file(history::candle_file_path(data(), "BTCUSDT"), recs);
  }
  // The archived day of kNoon with two rows in the minute 11:55.
  void archive_day() {
    testing::FpcDayFixture day;
    day.row_height = 10;
    day.cells = {{715, 65000, 150'000'000, 50'000'000}, {715, 65001, 20'000'000, 80'000'000}};
    testing::write_fpc_day(fpc_path(data(), "binance-usdm", "BTCUSDT", format_civil_date(days_to_civil(kTestDay))),
                           day);
  }
  // The chart's export: bars at noon and noon + 2 min (a hole at noon + 1 min).
  void chart_with_hole(std::string_view instrument = "binance-usdm:BTCUSDT") {
    static_chart(export_doc(instrument, Json::array({export_bar(kNoon, {{65000, 1.0, 1.0}}),
                                                     export_bar(kNoon + 120, {{65003, 1.0, 1.0}})})));
  }
};

TEST_F(MinutesPath, HistoryFillWithTheArchiveObject) {
  candles(kNoon - 600, kNoon + 120);
  archive_day();
  chart_with_hole();
  auto a = get("");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::int64_t> want;
  for (std::int64_t t = kNoon - 600; t <= kNoon + 120; t += 60) want.push_back(t);
  EXPECT_EQ(bar_times(a.json), want);
  EXPECT_EQ(a.json["gap_fill"], 1);
  const std::int64_t end_ms = kNoon * 1000;  // the last older candle's open plus one minute
  EXPECT_EQ(a.json["archive"].dump(), Json({{"built", true},
                                            {"cells_from", end_ms - 259'200'000},
                                            {"cells_to", end_ms},
                                            {"row_ticks", 10},
                                            {"max_days", 45},
                                            {"venue", "binance-usdm"}})
                                          .dump());
  // The 11:55 bar is made from its candle with the archived rows, and analysed.
  const Json& archived = a.json["bars"][5];
  EXPECT_EQ(archived["t"], kNoon - 300);
  EXPECT_EQ(archived["archived"], true);
  ASSERT_EQ(archived["levels"].size(), 2u);
  EXPECT_EQ(archived["levels"][0]["a"], 1.5);
  EXPECT_TRUE(archived.contains("poc"));
  EXPECT_EQ(a.json["bars"][10].value("archived", false), false);  // the chart's own noon bar
  EXPECT_EQ(a.json["bars"][11]["archived"], true);                // the hole's candle
  EXPECT_EQ(a.json["footprint_days"], 7);
  EXPECT_FALSE(a.json.contains("bars_dropped"));
}

TEST_F(MinutesPath, CellsWindowFromTheQuery) {
  candles(kNoon - 600, kNoon + 180);
  chart_with_hole();
  const std::int64_t end_ms = kNoon * 1000;
  struct Case {
    std::int64_t cells;
    std::int64_t to;
  };
  const Case cases[] = {
      {end_ms - 86'400'000, end_ms},                                    // inside: up to the history's end
      {end_ms - 50LL * 86'400'000, end_ms - 5LL * 86'400'000},          // at most 45 days long
      {end_ms + 5, end_ms},                                             // after the end: below cells_from
      {std::numeric_limits<std::int64_t>::max(), end_ms},               // the sum saturates
  };
  for (const Case& c : cases) {
    auto a = get("cells=" + std::to_string(c.cells));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json["archive"]["cells_from"], c.cells);
    EXPECT_EQ(a.json["archive"]["cells_to"], c.to) << c.cells;
    EXPECT_EQ(a.json["archive"]["built"], false);
  }
}

TEST_F(MinutesPath, HistoryEndsOneBarAfterTheLastOlderCandleAMonthBeing31Days) {
  // Candles at the end of April and just before noon on 2024-06-27; the chart's bars at noon.
  const std::int64_t may1 = civil_to_days(2024, 5, 1) * kDaySecs;
  std::vector<qel::test::KlineRecord> recs;
  for (std::int64_t t : {may1 - 120, may1 - 60, kNoon - 120, kNoon - 60})
    recs.push_back({t * 1000, 65000, 65020, 64980, 65010, 2.0, 0.25, 4});
  qel::test::write_klines_file(history::candle_file_path(data(), "BTCUSDT"), recs);
  chart_with_hole();
  struct Case {
    const char* timeframe;
    std::int64_t end;  // seconds
  };
  const std::int64_t april1 = civil_to_days(2024, 4, 1) * kDaySecs;
  const Case cases[] = {
      {"5m", kNoon},                  // the 11:55 bar
      {"1h", kNoon},                  // the 11:00 bar
      {"D", may1},                    // April 30
      {"M", april1 + 31 * kDaySecs},  // April, counted as 44640 minutes: May 2
  };
  for (const Case& c : cases) {
    auto a = get(std::string("timeframe=") + c.timeframe);
    ASSERT_EQ(a.status, 200) << c.timeframe << " " << a.body;
    EXPECT_EQ(a.json["archive"]["cells_to"], c.end * 1000) << c.timeframe;
    EXPECT_EQ(a.json["archive"]["cells_from"], c.end * 1000 - 259'200'000) << c.timeframe;
  }
}

TEST_F(MinutesPath, NoHistoryWithoutCandlesOtherInstrumentsOrASince) {
  struct Case {
    const char* name;
    bool candles;
    const char* instrument;
    const char* query;
  };
  const Case cases[] = {
      {"no candle file", false, "binance-usdm:BTCUSDT", ""},
      {"another instrument", true, "okx:BTC-USDT-SWAP", ""},
      {"bare symbol", true, "BTCUSDT", ""},
      {"a since", true, "binance-usdm:BTCUSDT", "limit=1&footprint_days=3&since=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(history::candle_file_path(data(), "BTCUSDT"));
    ctx_.candles = history::new_candle_store(data());
    if (c.candles) candles(kNoon - 600, kNoon + 120);
    chart_with_hole(c.instrument);
    auto a = get(c.query);
    ASSERT_EQ(a.status, 200);
    const bool history = std::string_view(c.name) == "bare symbol";
    EXPECT_EQ(a.json.contains("archive"), history);
    EXPECT_EQ(a.json["bars"].size(), history ? 13u : 2u);
    const bool since = std::string_view(c.name) == "a since";
    EXPECT_EQ(a.json.contains("footprint_days"), !since);
    EXPECT_EQ(a.json.contains("partial"), since);
    EXPECT_FALSE(a.json.contains("bars_dropped"));
  }
}

TEST_F(MinutesPath, CapThenBeforeThenLimitThenOldLevelsStripped) {
  // 25000 minutes of history before noon: the cap keeps the newest 20000 bars.
  candles(kNoon - 25'000 * 60, kNoon + 120);
  chart_with_hole();
  const std::size_t merged = 25'000 + 3;

  auto capped = get("");
  ASSERT_EQ(capped.status, 200);
  ASSERT_EQ(capped.json["bars"].size(), 20'000u);
  EXPECT_EQ(capped.json["bars_dropped"], merged - 20'000);
  EXPECT_EQ(capped.json["bar_cap"], 20'000);
  EXPECT_EQ(capped.json["bars"].back()["t"], kNoon + 120);
  EXPECT_EQ(capped.json["footprint_days"], 7);

  // before works on what the cap left, and limit on what before left; the cap's count stays.
  auto before = get("before=" + std::to_string(kNoon + 60) + "&limit=2");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(bar_times(before.json), (std::vector<std::int64_t>{kNoon - 60, kNoon}));
  EXPECT_EQ(before.json["bars_dropped"], merged - 20'000);
  EXPECT_EQ(before.json["bars"][1]["levels"].size(), 1u);

  struct Case {
    const char* limit;
    std::size_t bars;
  };
  for (const Case& c : {Case{"0", 1}, Case{"1", 1}, Case{"3", 3}, Case{"999999", 20'000}}) {
    auto a = get(std::string("limit=") + c.limit);
    ASSERT_EQ(a.json["bars"].size(), c.bars) << c.limit;
    EXPECT_EQ(a.json["bars"].back()["t"], kNoon + 120) << c.limit;  // the newest stay
  }

  // footprint_days 0 or less keeps every level and adds no key.
  for (const char* days : {"0", "-2"}) {
    auto a = get(std::string("limit=1&footprint_days=") + days);
    EXPECT_FALSE(a.json.contains("footprint_days"));
    EXPECT_FALSE(a.json.contains("bars_without_cells"));
  }
  // Levels only for the last 7 days: a clock 8 days on strips the chart's own bars too.
  EXPECT_EQ(capped.json["bars"].back()["levels"].size(), 1u);
  now_ms_ += 8 * kDaySecs * 1000;
  auto later = get("limit=1");
  EXPECT_TRUE(later.json["bars"][0]["levels"].empty());
  EXPECT_EQ(later.json["bars_without_cells"], 1);  // counted after the limit
}

TEST_F(MinutesPath, LiveSourceStartsTheHistoryAtItsFirstBar) {
  // Live bars at noon and noon + 1 min; the candles before noon become history.
  candles(kNoon - 300, kNoon + 60);
  live_chart({{kNoon * 1000 + 5, "65000.0", "1", 'b'}, {(kNoon + 60) * 1000 + 5, "65001.0", "1", 's'}});
  auto a = get("");
  ASSERT_EQ(a.status, 200) << a.body;
  std::vector<std::int64_t> want;
  for (std::int64_t t = kNoon - 300; t <= kNoon + 60; t += 60) want.push_back(t);
  EXPECT_EQ(bar_times(a.json), want);
  EXPECT_EQ(a.json["source"], "live");
  EXPECT_EQ(a.json["archive"]["cells_to"], kNoon * 1000);
}

TEST_F(FootprintRoute, AFailingJobAnswers500WithWhatBecameOfIt) {
  static_chart(two_bars());
  ctx_.now_ms = []() -> std::int64_t { throw std::runtime_error("clock unreadable"); };
  auto a = get("");
  EXPECT_EQ(a.status, 500);
  const std::string error = a.json["error"];
  EXPECT_TRUE(error.starts_with("The request failed (task ")) << error;
  EXPECT_TRUE(error.ends_with(" panicked with message \"clock unreadable\").")) << error;
}

}  // namespace
}  // namespace qel::footprint::test
