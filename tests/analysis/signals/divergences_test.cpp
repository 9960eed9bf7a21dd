/*
 * Tests detect_divergences and detect_footprint_divergences, which find RSI and cumulative-delta
 * (CVD) divergences between confirmed price swings in a bar series. Each result is a record with
 * kind, label, side, timestamps, prices and a sentence. Bars are built synthetically from straight
 * legs, so each swing's index, price and CVD can be worked out by hand. The JSON readers
 * read_divergence_bar, read_bar_row and decimal_from_float, which turn footprint document elements
 * into bars, are tested on their element rules.
 */
#include "analysis/signals/divergences.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

// One straight run of a path: it ends at price to after bars bars, and each of its bars carries
// the same delta.
struct Leg {
  double to;
  int bars;
  double delta;  // per bar
};

// Bars whose bodies run in straight legs between turning points, one minute apart.
std::vector<DivergenceBar> leg_bars(double start, const std::vector<Leg>& legs, bool with_delta = true) {
  // Each bar opens at the previous close and closes a further bars-th of the way. The last bar of
  // a leg therefore closes on to, and the next bar opens there. Wicks reach 0.5 beyond the body,
  // and with_delta false leaves every delta empty.
  std::vector<DivergenceBar> out;
  double prev = start;
  for (const Leg& leg : legs) {
    const double from = prev;
    for (int i = 1; i <= leg.bars; ++i) {
      DivergenceBar b;
      // out.size() is taken before the push, so bar i gets 1'700'000'000 + 60·i seconds, the same
      // value bar_ms gives.
      b.t_ms = static_cast<std::int64_t>(1'700'000'000 + 60 * out.size()) * 1000;
      b.o = prev;
      // The close is interpolated from the leg's start price rather than from prev, so rounding
      // does not build up along the leg.
      b.c = from + (leg.to - from) * i / leg.bars;
      b.h = std::max(b.o, b.c) + 0.5;
      b.l = std::min(b.o, b.c) - 0.5;
      if (with_delta) b.delta = leg.delta;
      out.push_back(b);
      prev = b.c;
    }
  }
  return out;
}

// One path through every kind: fast and slow legs put RSI and the cumulative delta at odds
// with price at each pair of swings.
const std::vector<Leg> kPath = {{110, 8, 1},   {100, 8, -1},  {150, 3, 5},  {130, 5, -5}, {155, 10, 3},
                                {120, 1, -10}, {150, 2, 5},   {110, 12, -2}, {140, 4, 5}, {108, 4, -2},
                                {140, 3, 5},   {108, 10, -1}, {150, 3, 5},  {130, 4, -3}, {150, 12, 2},
                                {130, 3, -3}};

// Zones wide open: the pairing alone decides.
DivergenceSettings open_zones() {
  DivergenceSettings s;
  // A 3-bar ATR and a one-ATR retracement threshold keep the swing rule the same for every pass,
  // so only the pairing and the zones differ between tests.
  s.atr_period = 3;
  s.min_swing_atr = 1.0;
  s.regular_oversold = 100;
  s.hidden_bull_max = 100;
  s.regular_overbought = 0;
  s.hidden_bear_min = 0;
  return s;
}

// Milliseconds of bar index, by the same formula leg_bars uses.
std::int64_t bar_ms(int index) { return static_cast<std::int64_t>(1'700'000'000 + 60 * index) * 1000; }

TEST(DetectDivergences, SwingPathGivesEveryKindWithItsSentence) {
  struct Want {
    const char* kind;
    const char* label;
    const char* side;
    int at, from;
    double price, from_price;
    const char* text;
  };
  // kPath has 92 bars, and each swing lands on the bar after a leg ends, which opens at the
  // turning price. The leg to 100 ends at bar 15, so the low is bar 16; the leg to 130 ends at bar
  // 23, which also closes at 130, and the later bar 24 is taken. CVD is cumulative and includes
  // the swing bar: at 16 it is 8 − 8 + 5 = 5, and at 24 it is 5 + 10 − 25 + 3 = −7. Records come
  // in order of their later swing.
  const Want want[] = {
      {"rsi_divergence.hidden", "RSI div (hidden)", "bull", 24, 16, 130, 100,
       "Bullish RSI divergence across 8 bars between two confirmed swings. Price made a higher low while RSI made a "
       "lower low (73.6 to 63.6), which reads as absorption."},
      {"cvd_divergence.hidden_time_based", "CVD div (hidden)", "bull", 24, 16, 130, 100,
       "Bullish CVD divergence across 8 bars between two confirmed swings. Price made a higher low while CVD made a "
       "lower low (5.0 to -7.0), which reads as absorption."},
      {"rsi_divergence.regular", "RSI div (regular)", "bear", 34, 19, 155, 150,
       "Bearish RSI divergence across 15 bars between two confirmed swings. Price made a higher high while RSI made "
       "a lower high (81.8 to 42.5), which reads as exhaustion."},
      {"cvd_divergence.regular_time_based", "CVD div (regular)", "bull", 35, 24, 120, 130,
       "Bullish CVD divergence across 11 bars between two confirmed swings. Price made a lower low while CVD made a "
       "higher low (-7.0 to 15.0), which reads as exhaustion."},
      {"rsi_divergence.hidden", "RSI div (hidden)", "bear", 37, 34, 150, 155,
       "Bearish RSI divergence across 3 bars between two confirmed swings. Price made a lower high while RSI made a "
       "higher high (42.5 to 57.6), which reads as absorption."},
      {"cvd_divergence.hidden_time_based", "CVD div (hidden)", "bear", 37, 34, 150, 155,
       "Bearish CVD divergence across 3 bars between two confirmed swings. Price made a lower high while CVD made a "
       "higher high (10.0 to 18.0), which reads as absorption."},
      {"rsi_divergence.regular", "RSI div (regular)", "bull", 57, 49, 108, 110,
       "Bullish RSI divergence across 8 bars between two confirmed swings. Price made a lower low while RSI made a "
       "higher low (42.2 to 45.8), which reads as exhaustion."},
      {"cvd_divergence.regular_time_based", "CVD div (regular)", "bull", 57, 49, 108, 110,
       "Bullish CVD divergence across 8 bars between two confirmed swings. Price made a lower low while CVD made a "
       "higher low (1.0 to 13.0), which reads as exhaustion."},
      {"rsi_divergence.exaggerated", "RSI div (exaggerated)", "bull", 70, 57, 108, 108,
       "Bullish RSI divergence across 13 bars between two confirmed swings. Price made an equal low while RSI made a "
       "higher low (45.8 to 49.0), which reads as momentum failing across a double extreme."},
      {"rsi_divergence.exaggerated", "RSI div (exaggerated)", "bear", 89, 73, 150, 150,
       "Bearish RSI divergence across 16 bars between two confirmed swings. Price made an equal high while RSI made "
       "a lower high (60.1 to 56.1), which reads as momentum failing across a double extreme."},
  };
  // The timeframe and source strings are copied into every record unchanged.
  const auto got = detect_divergences(leg_bars(100, kPath), "5m", "aggregate", open_zones());
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].label, want[i].label);
    EXPECT_EQ(got[i].side, want[i].side);
    EXPECT_EQ(got[i].timeframe, "5m");
    EXPECT_EQ(got[i].source, "aggregate");
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].at_ms, bar_ms(want[i].at));
    EXPECT_EQ(got[i].from_ms, bar_ms(want[i].from));
    EXPECT_DOUBLE_EQ(got[i].price, want[i].price);
    EXPECT_DOUBLE_EQ(got[i].from_price, want[i].from_price);
  }
}

TEST(DetectDivergences, OneBarWithoutDeltaDropsTheWholeFlowPass) {
  auto bars = leg_bars(100, kPath);
  // Bar 40 is inside the path, so this one missing delta removes every CVD record, even those
  // whose swings come before it. The six RSI records remain.
  bars[40].delta.reset();
  const auto got = detect_divergences(bars, "5m", "aggregate", open_zones());
  ASSERT_FALSE(got.empty());
  for (const Divergence& d : got) EXPECT_TRUE(d.kind.starts_with("rsi_divergence.")) << d.kind;
  EXPECT_EQ(got.size(), 6u);
}

TEST(DetectDivergences, ZonesOnlyFilterTheRsiPass) {
  // Limits outside RSI's 0 to 100 range admit no RSI pair. The four CVD records of the open run
  // all remain, so the zones leave the flow pass alone.
  DivergenceSettings closed = open_zones();
  closed.regular_oversold = -1;
  closed.hidden_bull_max = -1;
  closed.regular_overbought = 101;
  closed.hidden_bear_min = 101;
  const auto got = detect_divergences(leg_bars(100, kPath), "5m", "aggregate", closed);
  EXPECT_EQ(got.size(), 4u);
  for (const Divergence& d : got) EXPECT_TRUE(d.kind.starts_with("cvd_divergence.")) << d.kind;
}

TEST(DetectDivergences, FewerThanFifteenBarsGiveNothing) {
  // A path that pairs swings well before its fifteenth bar under a short oscillator would
  // still give nothing: the count comes first.
  auto bars = leg_bars(100, {{150, 2, 5}, {120, 2, -5}, {160, 2, 5}, {110, 2, -5}, {170, 2, 5}, {100, 2, -5}, {130, 2, 5}});
  ASSERT_EQ(bars.size(), 14u);
  EXPECT_TRUE(detect_divergences(bars, "1m", "x", open_zones()).empty());
}

// Writes a bar in footprint document form: t in whole seconds, a fixed volume, and delta only when
// the bar has one.
Json bar_json(const DivergenceBar& b) {
  Json j = Json::object();
  j["t"] = b.t_ms / 1000;
  j["o"] = b.o;
  j["h"] = b.h;
  j["l"] = b.l;
  j["c"] = b.c;
  j["volume"] = 3.5;
  if (b.delta) j["delta"] = *b.delta;
  return j;
}

TEST(DetectFootprintDivergences, ReadsTheDocumentsBarsAndSkipsRefusedOnes) {
  const auto bars = leg_bars(100, kPath);
  Json doc = {{"instrument", "binance-usdm:BTCUSDT"}, {"bars", Json::array()}};
  for (std::size_t i = 0; i < bars.size(); ++i) {
    doc["bars"].push_back(bar_json(bars[i]));
    if (i % 7 == 3) {  // refused elements in between count for nothing
      Json bad = bar_json(bars[i]);
      // The readers refuse both a float t and a bare string element, so the document still reads
      // back to exactly the original bars.
      bad["t"] = 1718.0;
      doc["bars"].push_back(bad);
      doc["bars"].push_back("bar");
    }
  }
  // The plain detector on the original bars is the expected result for both document overloads.
  const auto want = detect_divergences(bars, "1h", "aggregate", open_zones());
  EXPECT_EQ(detect_footprint_divergences(doc, "1h", "aggregate", open_zones()), want);
  EXPECT_EQ(detect_footprint_divergences(FootprintDoc::from_json(doc), "1h", "aggregate", open_zones()), want);

  // A top-level array, bars given as an object, and a missing bars key each give no records rather
  // than an error.
  for (const Json& no_bars : {Json::array(), Json{{"bars", Json::object()}}, Json{{"x", 1}}}) {
    EXPECT_TRUE(detect_footprint_divergences(no_bars, "1h", "a", open_zones()).empty());
    EXPECT_TRUE(detect_footprint_divergences(FootprintDoc::from_json(no_bars), "1h", "a", open_zones()).empty());
  }
}

TEST(ReadBars, ElementRules) {
  struct Case {
    const char* json;
    std::optional<DivergenceBar> bar;
    std::optional<BarRow> row;
  };
  // Each case gives the expected output of read_divergence_bar and of read_bar_row. t is read in
  // seconds and becomes milliseconds, but the largest int64 t stays at that value instead of
  // overflowing. A volume or delta that is not a number becomes 0 or empty rather than refusing
  // the element. A row keeps high, low and close as Decimal in 1e-9 units and needs no open, so
  // the third case reads only as a row. Both readers refuse 1718.0, 1.718e3, a string t, 2^63, a
  // missing t, a null price and a non-object.
  const Case cases[] = {
      {R"({"t":1718,"o":1,"h":2.5,"l":0.5,"c":2,"volume":4,"delta":-1.5})", DivergenceBar{1718000, 1, 2.5, 0.5, 2, -1.5},
       BarRow{1718000, Decimal{2'500'000'000}, Decimal{500'000'000}, Decimal{2'000'000'000}, 4, -1.5}},
      {R"({"t":-5,"o":1,"h":2,"l":1,"c":1,"volume":"x","delta":"y"})", DivergenceBar{-5000, 1, 2, 1, 1, std::nullopt},
       BarRow{-5000, Decimal{2'000'000'000}, Decimal{1'000'000'000}, Decimal{1'000'000'000}, 0, std::nullopt}},
      {R"({"t":1718,"h":2,"l":1,"c":1})", std::nullopt,
       BarRow{1718000, Decimal{2'000'000'000}, Decimal{1'000'000'000}, Decimal{1'000'000'000}, 0, std::nullopt}},
      {R"({"t":9223372036854775807,"o":1,"h":1,"l":1,"c":1})",
       DivergenceBar{9223372036854775807, 1, 1, 1, 1, std::nullopt},
       BarRow{9223372036854775807, Decimal{1'000'000'000}, Decimal{1'000'000'000}, Decimal{1'000'000'000}, 0,
              std::nullopt}},
      {R"({"t":1718.0,"o":1,"h":1,"l":1,"c":1})", std::nullopt, std::nullopt},
      {R"({"t":1.718e3,"o":1,"h":1,"l":1,"c":1})", std::nullopt, std::nullopt},
      {R"({"t":"1718","o":1,"h":1,"l":1,"c":1})", std::nullopt, std::nullopt},
      {R"({"t":9223372036854775808,"o":1,"h":1,"l":1,"c":1})", std::nullopt, std::nullopt},
      {R"({"o":1,"h":1,"l":1,"c":1})", std::nullopt, std::nullopt},
      {R"({"t":1,"o":1,"h":null,"l":1,"c":1})", std::nullopt, std::nullopt},
      {R"([1,2])", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json j = Json::parse(c.json);
    EXPECT_EQ(read_divergence_bar(j), c.bar) << c.json;
    EXPECT_EQ(read_bar_row(j), c.row) << c.json;
  }
}

TEST(ReadBars, FloatsBecomeDecimalsHalfAwayFromZeroAndSaturate) {
  // One Decimal unit is 1e-9, so 5e-10 is half a unit and rounds away from zero in each direction.
  // NaN gives 0, and out-of-range values clamp to the int64 limits.
  EXPECT_EQ(decimal_from_float(0.0000000005), Decimal{1});
  EXPECT_EQ(decimal_from_float(-0.0000000005), Decimal{-1});
  EXPECT_EQ(decimal_from_float(std::nan("")), Decimal{0});
  EXPECT_EQ(decimal_from_float(1e300), Decimal{std::numeric_limits<std::int64_t>::max()});
  EXPECT_EQ(decimal_from_float(-1e300), Decimal{std::numeric_limits<std::int64_t>::min()});
}

TEST(DetectDivergences, BodySideThatIsNanTakesTheOther) {
  // A NaN open must not make the body's top or bottom NaN (and so zero): the path's swings,
  // and so its pairs, stay those of the closes.
  auto bars = leg_bars(100, kPath);
  // Every open is NaN, so each body's top and bottom fall back to its close. The closes never go
  // below 100, so prices above 99 show the swings were taken from them.
  auto with_nan = bars;
  for (auto& b : with_nan) b.o = std::nan("");
  const auto got = detect_divergences(with_nan, "5m", "aggregate", open_zones());
  EXPECT_FALSE(got.empty());
  for (const Divergence& d : got) {
    EXPECT_GT(d.price, 99.0);
    EXPECT_GT(d.from_price, 99.0);
  }
}

TEST(DetectDivergences, BearishFlowRegularPairOfHighs) {
  // A higher high reached on little buying after a heavy sell-off: the cumulative delta makes a
  // lower high while price makes a higher one.
  const auto got = detect_divergences(
      leg_bars(100, {{150, 5, 10}, {120, 5, -20}, {160, 5, 2}, {130, 5, -1}, {125, 5, -1}}), "15m", "aggregate",
      open_zones());
  // The swings take the body tops: the bars that open at 150 (index 5) and at 160 (index 15).
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "cvd_divergence.regular_time_based");
  EXPECT_EQ(got[0].label, "CVD div (regular)");
  EXPECT_EQ(got[0].side, "bear");
  EXPECT_EQ(got[0].text,
            "Bearish CVD divergence across 10 bars between two confirmed swings. Price made a higher high while CVD "
            "made a lower high (30.0 to -41.0), which reads as exhaustion.");
  EXPECT_EQ(got[0].from_ms, bar_ms(5));
  EXPECT_EQ(got[0].at_ms, bar_ms(15));
  EXPECT_DOUBLE_EQ(got[0].from_price, 150);
  EXPECT_DOUBLE_EQ(got[0].price, 160);
}

}  // namespace
}  // namespace qel
