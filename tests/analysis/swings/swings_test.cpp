/*
 * Tests the swing and divergence primitives: Wilder RSI and ATR over Decimal series, swing
 * detection with an ATR threshold, pairing of consecutive swings into divergences, the narrative
 * record built from a pair, five-bar fractal pivots, weight lookup in a TOML table, and signal
 * labels. Prices are Decimal values in 1e-9 units built with the d helper. Most cases use
 * atr_period 1 and min_swing_atr 1, so a swing confirms once price retraces one true range.
 */
#include "analysis/swings/swings.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qel {
namespace {

// Rounds to the nearest 1e-9 unit, so 10.5 becomes 10'500'000'000 units.
Decimal d(double x) { return Decimal{std::llround(x * 1e9)}; }

std::vector<Decimal> series(std::initializer_list<double> xs) {
  std::vector<Decimal> out;
  for (double x : xs) out.push_back(d(x));
  return out;
}

TEST(WilderRsi, SeedThenFusedSmoothing) {
  // With period 14, the first RSI needs 15 values, so indices 0 to 13 stay empty. A series with no
  // change reads as 50.
  std::vector<Decimal> flat(15, d(100));
  auto r = wilder_rsi(flat, 14);
  for (int i = 0; i < 14; ++i) EXPECT_FALSE(r[i]) << i;
  EXPECT_EQ(r[14], 50.0);
  // Three values give only two changes, short of a period of 3, so nothing is defined, while four
  // rising values give 100. Period 0 gives an all-empty result at the input's length.
  EXPECT_TRUE(std::all_of(wilder_rsi(series({1, 2, 3}), 3).begin(), wilder_rsi(series({1, 2, 3}), 3).end(),
                          [](auto v) { return !v; }));
  EXPECT_EQ(wilder_rsi(series({1, 2, 3, 4}), 3)[3], 100.0);
  EXPECT_TRUE(wilder_rsi(series({1, 2}), 0) == std::vector<std::optional<double>>(2));
  // Changes +1, -1 seed 0.5/0.5 (RSI 50); then +2 gives (0.5+2)/2 and 0.5/2: 100 - 100/6.
  auto r2 = wilder_rsi(series({10, 11, 10, 12}), 2);
  EXPECT_FALSE(r2[1]);
  EXPECT_EQ(r2[2], 50.0);
  EXPECT_DOUBLE_EQ(*r2[3], 100.0 - 100.0 / 6.0);
}

TEST(WilderAtr, LengthOfShortestInputAndTruncatedEntries) {
  std::vector<Decimal> h10(10, d(11)), l12(12, d(10)), c12(12, d(10.5));
  // The output takes the length of the shortest of the three inputs.
  EXPECT_EQ(wilder_atr(h10, l12, c12, 3).size(), 10u);
  // TR: 1, 1, 1 -> ATR(3)=1; then TR 4 -> (4 + 1*2)/3 = 2.
  auto atr = wilder_atr(series({11, 11, 11, 11, 14}), series({10, 10, 10, 10, 10}),
                        series({10.5, 10.5, 10.5, 10.5, 12}), 3);
  // The first ATR sits at index 3, averaging the true ranges of bars 1 to 3, each measured against
  // the previous close. Bar 4's range is 14 − 10 = 4, larger than its gaps to the prior close of
  // 10.5.
  EXPECT_FALSE(atr[2]);
  EXPECT_EQ(atr[3], d(1).units);
  EXPECT_EQ(atr[4], d(2).units);
  // (1 + 1 + 0.5)/3 truncates toward zero in 1e-9 units.
  auto frac = wilder_atr(series({11, 11, 11, 10.5}), series({10, 10, 10, 10}),
                         series({10.5, 10.5, 10.5, 10.5}), 3);
  EXPECT_EQ(frac[3], 833333333);
}

TEST(AtrSwings, RetracementEqualToThresholdConfirmsAndLaterEqualHighWins) {
  // atr_period 1, min_swing_atr 1: the threshold of a bar is its true range.
  auto highs = series({10, 12, 15, 15, 14, 13});
  auto lows = series({8, 10, 13, 14, 12, 12.5});
  auto closes = series({9, 11, 14, 15, 12, 13});
  auto swings = atr_swings(highs, lows, closes, 1, 1.0);
  std::vector<Swing> want = {{3, d(15), SwingKind::High}, {4, d(12), SwingKind::Low}};
  EXPECT_EQ(swings, want);
  // A period of 0, or a multiple of 0, gives no swings at all.
  EXPECT_TRUE(atr_swings(highs, lows, closes, 0, 1.0).empty());
  EXPECT_TRUE(atr_swings(highs, lows, closes, 1, 0.0).empty());  // no threshold above 0
}

// Bars whose high, low and close are one price: with atr_period 1 and min_swing_atr 1 every
// full reversal confirms the previous extreme.
struct Line {
  // In the tests this one series is passed as highs, lows and closes alike.
  std::vector<Decimal> p;
  explicit Line(std::initializer_list<double> xs) : p(series(xs)) {}
};

// An oscillator series of length n that is empty except at the given indices.
std::vector<std::optional<double>> osc_at(std::size_t n, std::initializer_list<std::pair<std::size_t, double>> v) {
  std::vector<std::optional<double>> out(n);
  for (auto [i, x] : v) out[i] = x;
  return out;
}

TEST(FindDivergences, ClassifiesPairsOfConsecutiveSwings) {
  DivergenceSettings s;
  s.atr_period = 1;
  s.min_swing_atr = 1.0;
  // Every line puts its paired lows at bars 2 and 4, and the oscillator is set only at those
  // swings. A higher low with the oscillator going from 60 to 55 lies outside the default hidden
  // bullish zone. 100.01 against 100 is 0.01%, inside the default 0.02% price band, so the lows
  // count as equal. A rise from 30 to 31.5 falls inside the oscillator's equal band and gives no
  // pair. A two-bar span exceeds max_span 1.
  struct Case {
    const char* name;
    Line line;
    std::vector<std::optional<double>> osc;
    bool zones;
    std::uint64_t max_span;
    std::optional<DivergenceKind> want;
  } cases[] = {
      {"regular bullish", Line{100, 110, 100, 110, 95, 110}, osc_at(6, {{2, 30}, {4, 34}}), true, 100,
       DivergenceKind::Regular},
      {"hidden bullish outside zone", Line{100, 110, 100, 110, 105, 120}, osc_at(6, {{2, 60}, {4, 55}}),
       true, 100, std::nullopt},
      {"hidden bullish without zones", Line{100, 110, 100, 110, 105, 120},
       osc_at(6, {{2, 60}, {4, 55}}), false, 100, DivergenceKind::Hidden},
      {"equal lows within band", Line{100, 110, 100, 110, 100.01, 120}, osc_at(6, {{2, 30}, {4, 34}}),
       true, 100, DivergenceKind::Exaggerated},
      {"oscillator change within band", Line{100, 110, 100, 110, 95, 110},
       osc_at(6, {{2, 30}, {4, 31.5}}), true, 100, std::nullopt},
      {"span too long", Line{100, 110, 100, 110, 95, 110}, osc_at(6, {{2, 30}, {4, 34}}), true, 1,
       std::nullopt},
      {"oscillator undefined", Line{100, 110, 100, 110, 95, 110}, osc_at(6, {{2, 30}}), true, 100,
       std::nullopt},
      {"oscillator shorter than bars", Line{100, 110, 100, 110, 95, 110}, osc_at(3, {{2, 30}}), true, 100,
       std::nullopt},
  };
  for (const auto& c : cases) {
    DivergenceSettings cs = s;
    cs.zone_filters = c.zones;
    cs.max_span = c.max_span;
    // Passing one series three times makes every bar a single price.
    auto pairs = find_divergences(c.line.p, c.line.p, c.line.p, c.osc, cs);
    if (!c.want) {
      EXPECT_TRUE(pairs.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(pairs.size(), 1u) << c.name;
    EXPECT_EQ(pairs[0].kind, *c.want) << c.name;
    EXPECT_EQ(pairs[0].direction, DivergenceDirection::Bullish) << c.name;
    // Whatever the kind, a found pair always joins the lows at bars 2 and 4.
    EXPECT_EQ(pairs[0].first.index, 2u);
    EXPECT_EQ(pairs[0].second.index, 4u);
  }
}

TEST(FindDivergences, RegularBearishAndSortedBySecondSwing) {
  DivergenceSettings s;
  s.atr_period = 1;
  s.min_swing_atr = 1.0;
  // Highs at 2 (110) and 4 (115), lows at 3 (100) and 5 (90).
  Line line{100, 105, 110, 100, 115, 90, 120};
  // At the highs the oscillator falls from 80 to 70, a regular bearish pair; at the lows it rises
  // from 30 to 40, a regular bullish pair. Pairs are ordered by their second swing, so the bearish
  // pair ending at 4 precedes the bullish one ending at 5.
  auto osc = osc_at(7, {{2, 80}, {4, 70}, {3, 30}, {5, 40}});
  auto pairs = find_divergences(line.p, line.p, line.p, osc, s);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].direction, DivergenceDirection::Bearish);
  EXPECT_EQ(pairs[0].second.index, 4u);
  EXPECT_EQ(pairs[0].kind, DivergenceKind::Regular);
  EXPECT_EQ(pairs[1].direction, DivergenceDirection::Bullish);
  EXPECT_EQ(pairs[1].second.index, 5u);
}

TEST(FindDivergences, ZoneLimitThatIsNotANumberAdmitsNoPair) {
  // A limit read as nan from the weights file: no oscillator value is at or beyond it.
  struct Case {
    const char* name;
    Line line;
    std::vector<std::optional<double>> osc;
    // Pointer to the zone limit that the case then sets to NaN.
    double DivergenceSettings::*limit;
    DivergenceKind kind;
  } cases[] = {
      {"regular bullish", Line{100, 110, 100, 110, 95, 110}, osc_at(6, {{2, 30}, {4, 34}}),
       &DivergenceSettings::regular_oversold, DivergenceKind::Regular},
      {"hidden bullish", Line{100, 110, 100, 110, 105, 120}, osc_at(6, {{2, 40}, {4, 35}}),
       &DivergenceSettings::hidden_bull_max, DivergenceKind::Hidden},
      {"regular bearish", Line{100, 105, 110, 100, 115, 90, 120}, osc_at(7, {{2, 80}, {4, 70}}),
       &DivergenceSettings::regular_overbought, DivergenceKind::Regular},
      {"hidden bearish", Line{100, 105, 115, 100, 110, 90, 120}, osc_at(7, {{2, 60}, {4, 70}}),
       &DivergenceSettings::hidden_bear_min, DivergenceKind::Hidden},
  };
  for (const auto& c : cases) {
    DivergenceSettings s;
    s.atr_period = 1;
    s.min_swing_atr = 1.0;
    auto pairs = find_divergences(c.line.p, c.line.p, c.line.p, c.osc, s);
    ASSERT_EQ(pairs.size(), 1u) << c.name;
    EXPECT_EQ(pairs[0].kind, c.kind) << c.name;
    // Any comparison with NaN is false, so the pair found under the default limit disappears.
    s.*c.limit = std::nan("");
    EXPECT_TRUE(find_divergences(c.line.p, c.line.p, c.line.p, c.osc, s).empty()) << c.name;
  }
}

TEST(DivergenceNarrative, FillsTheRecordAndTheSentence) {
  // The bars supply only timestamps, one minute apart by index.
  std::vector<NarrativeBar> bars(20);
  for (std::size_t i = 0; i < bars.size(); ++i) bars[i].t_ms = static_cast<std::int64_t>(i) * 60000;
  // The span in the sentence is the difference of the swing indices, 15 − 3 = 12. Oscillator
  // values print with one decimal, and the record takes the prices from the swings.
  DivergencePair bull{28.4, 35.1, {3, d(100), SwingKind::Low}, {15, d(99.5), SwingKind::Low},
                      DivergenceKind::Regular, DivergenceDirection::Bullish};
  auto rec = divergence_narrative(bars, bull, "rsi_divergence.regular", "RSI", "5m", "live");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->text,
            "Bullish RSI divergence across 12 bars between two confirmed swings. Price made a lower "
            "low while RSI made a higher low (28.4 to 35.1), which reads as exhaustion.");
  EXPECT_EQ(rec->kind, "rsi_divergence.regular");
  EXPECT_EQ(rec->label, "RSI div (regular)");
  EXPECT_EQ(rec->side, "bull");
  EXPECT_EQ(rec->timeframe, "5m");
  EXPECT_EQ(rec->source, "live");
  EXPECT_EQ(rec->at_ms, 15 * 60000);
  EXPECT_EQ(rec->price, 99.5);
  EXPECT_EQ(rec->from_ms, 3 * 60000);
  EXPECT_EQ(rec->from_price, 100.0);

  DivergencePair bear{71.3, 64.0, {2, d(1), SwingKind::High}, {14, d(2), SwingKind::High},
                      DivergenceKind::Regular, DivergenceDirection::Bearish};
  // An empty timeframe and source are accepted.
  EXPECT_EQ(divergence_narrative(bars, bear, "rsi_divergence.regular", "RSI", "", "")->text,
            "Bearish RSI divergence across 12 bars between two confirmed swings. Price made a higher "
            "high while RSI made a lower high (71.3 to 64.0), which reads as exhaustion.");
  // Equal swing prices make the exaggerated kind. The oscillator name is inserted as given, and 1
  // to 2 still reads as a lower high.
  DivergencePair cvd{1, 2, {2, d(1), SwingKind::High}, {4, d(1), SwingKind::High},
                     DivergenceKind::Exaggerated, DivergenceDirection::Bearish};
  EXPECT_EQ(divergence_narrative(bars, cvd, "x", "CVD", "", "")->text,
            "Bearish CVD divergence across 2 bars between two confirmed swings. Price made an equal "
            "high while CVD made a lower high (1.0 to 2.0), which reads as momentum failing across a "
            "double extreme.");
  // Index 20 is past the last of the 20 bars, so no record is made.
  bull.second.index = 20;
  EXPECT_FALSE(divergence_narrative(bars, bull, "k", "RSI", "", ""));
}

TEST(FractalPivots, StrictFiveBarExtremes) {
  // Builds pivot bars whose timestamps count up from 0, each with its high and low.
  auto bars = [](std::initializer_list<std::pair<std::int64_t, std::int64_t>> hl) {
    std::vector<PivotBar> out;
    std::int64_t t = 0;
    for (auto [h, l] : hl) out.push_back(PivotBar{t++, h, l});
    return out;
  };
  // Four bars cannot give any bar two neighbours on each side, so there are no pivots.
  EXPECT_TRUE(fractal_pivots(bars({{1, 0}, {2, 0}, {3, 0}, {2, 0}})).empty());
  // A pivot holds the bar, the price and a flag that is set for lows.
  EXPECT_EQ(fractal_pivots(bars({{1, 5}, {2, 5}, {3, 5}, {2, 5}, {1, 5}})),
            (std::vector<Pivot>{{2, 3, false}}));
  // The middle high ties a neighbour: no high pivot, but its low is a low pivot.
  EXPECT_EQ(fractal_pivots(bars({{1, 5}, {3, 5}, {3, 4}, {2, 5}, {1, 5}})),
            (std::vector<Pivot>{{2, 4, true}}));
}

TEST(LookupWeight, TakesFiniteNonNegativeNumbersOnly) {
  // Integers are read as floats, and −0.0 passes as 0. Negatives, strings, infinity, a missing key
  // and a missing section all fall back to the given 9.0.
  toml::table t = toml::parse(R"(
[orderflow_marks]
imbalance_ratio = 3
neg = -1
text = "3.5"
zero = -0.0
big = inf
f = 2.5
[flat]
)");
  struct Case {
    const char* section;
    const char* key;
    double want;
    bool bad;
  } cases[] = {
      {"orderflow_marks", "imbalance_ratio", 3.0, false},
      {"orderflow_marks", "f", 2.5, false},
      {"orderflow_marks", "zero", 0.0, false},
      {"orderflow_marks", "neg", 9.0, true},
      {"orderflow_marks", "text", 9.0, true},
      {"orderflow_marks", "big", 9.0, true},
      {"orderflow_marks", "missing", 9.0, true},
      {"absent", "imbalance_ratio", 9.0, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> bad;
    // bad gains the key in section.key form exactly once when it is refused, and stays empty
    // otherwise.
    EXPECT_EQ(lookup_weight(t, bad, c.section, c.key, 9.0), c.want) << c.key;
    if (c.bad)
      EXPECT_EQ(bad, (std::vector<std::string>{std::string(c.section) + "." + c.key}));
    else
      EXPECT_TRUE(bad.empty());
  }
}

TEST(SignalLabel, TableThenUnderscoresToSpaces) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"rsi_divergence.hidden", "RSI div (hidden)"},
      {"cvd_divergence.regular_time_based", "CVD div (regular)"},
      {"a.b.oi_delta", "OI delta"},
      {"fib_786_886", "fib 0.786-0.886"},
      {"some_new_signal", "some new signal"},
      {"rsi_divergence.", ""},
      {"Regular", "Regular"},
  };
  // Known keys map through a table. As the cases show, a dotted key keeps only what follows its
  // last dot, so "rsi_divergence." yields an empty label. Anything else has its underscores turned
  // into spaces, and text without underscores passes through unchanged.
  for (const auto& c : cases) EXPECT_EQ(signal_label(c.key), c.want) << c.key;
}

}  // namespace
}  // namespace qel
