/*
 * Tests the footprint bar code, starting with BarAccumulator, which folds trade fills into time
 * bars made of per-price rows of bid and ask volume. It also tests the analyses on a bar:
 * regrouping rows, point of control, value area, diagonal imbalances, stacked marks, parsing a
 * value area percentage and merging two bars. Prices and volumes are Decimal counts of 1e-9 built
 * by d. Several cases hit the int64 and uint32 edges to check that sums and counts saturate or are
 * skipped rather than wrap. Two randomized tests compare find_imbalances and merge_live_bar
 * against simple row-by-row versions written here.
 */
#include "analysis/footprint/bar.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <random>

#include <gtest/gtest.h>

#include "core/wide.h"

namespace qel {
namespace {

// Rounds to the nearest 1e-9 unit, so d(100.05) is 100'050'000'000 even though 100.05 is not exact
// as a double.
Decimal d(double x) { return Decimal{std::llround(x * 1e9)}; }
// Fill times and bar bounds are in nanoseconds.
constexpr std::int64_t kSec = 1'000'000'000;

TradeFill fill(std::int64_t t, double price, double size, TradeAggressor side) {
  return TradeFill{t, d(price), d(size), side};
}

// A bar holding exactly the given rows (price, bid, ask).
LiveBar bar_of(std::initializer_list<std::tuple<double, double, double>> rows) {
  LiveBar bar;
  for (auto [p, b, a] : rows) {
    FootprintLevel& l = bar.levels.at_or_insert(d(p));
    l.bid_volume = d(b);
    l.ask_volume = d(a);
  }
  return bar;
}

TEST(BarAccumulator, BarOpensOnEuclideanFloorOfExchangeTime) {
  struct Case {
    std::int64_t t;
    std::int64_t open;
  } cases[] = {
      {0, 0},
      {60 * kSec - 1, 0},
      {60 * kSec, 60 * kSec},
      {-1, -60 * kSec},
      {-60 * kSec, -60 * kSec},
  };
  // A 60-second bar opens at the fill time floored to a multiple of 60 s, rounding toward minus
  // infinity. So t = -1 ns opens at -60 s rather than 0, and in every case end_ns is the open plus
  // 60 s.
  for (const auto& c : cases) {
    BarAccumulator acc = new_bar_accumulator(60);
    accumulate_fill(acc, fill(c.t, 100, 1, TradeAggressor::Buy), Instrument{});
    ASSERT_TRUE(acc.open_bar);
    EXPECT_EQ(acc.open_bar->open_ns, c.open) << c.t;
    EXPECT_EQ(acc.open_bar->end_ns, c.open + 60 * kSec) << c.t;
  }
}

TEST(BarAccumulator, LateTradeJoinsOpenBarAndSetsClose) {
  BarAccumulator acc = new_bar_accumulator(60);
  const std::int64_t noon = 43200 * kSec;
  // Fills arrive out of order. The 70 s fill moves the noon bar into completed and opens noon+60
  // s. The 50 s fill then joins that open bar rather than the closed one, and its price becomes
  // close and low because it came last.
  accumulate_fill(acc, fill(noon + 30 * kSec, 100, 1, TradeAggressor::Buy), Instrument{});
  accumulate_fill(acc, fill(noon + 70 * kSec, 101, 1, TradeAggressor::Buy), Instrument{});
  accumulate_fill(acc, fill(noon + 50 * kSec, 99, 2, TradeAggressor::Sell), Instrument{});
  // accumulated_bars returns the completed bars followed by the open one.
  auto bars = accumulated_bars(acc);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].open_ns, noon);
  EXPECT_EQ(bars[1].open_ns, noon + 60 * kSec);
  EXPECT_EQ(bars[1].open, d(101));
  EXPECT_EQ(bars[1].close, d(99));
  EXPECT_EQ(bars[1].low, d(99));
  EXPECT_EQ(bars[1].trades, 2u);
  // accumulated_bars leaves the accumulator as it was: the open bar is still open.
  EXPECT_EQ(acc.completed.size(), 1u);
  EXPECT_TRUE(acc.open_bar);
}

TEST(BarAccumulator, RowsFloorToStepAndSidesSplit) {
  BarAccumulator acc = new_bar_accumulator(60);
  // With the default Instrument the rows here sit on a 0.1 grid: 100.05 and 100.09 floor to 100.0,
  // and -0.05 floors to -0.1. Sell and Unknown aggressors add to bid volume (1 + 2 = 3), and Buy
  // adds to ask volume (4).
  accumulate_fill(acc, fill(0, 100.05, 1, TradeAggressor::Sell), Instrument{});
  accumulate_fill(acc, fill(1, 100.09, 2, TradeAggressor::Unknown), Instrument{});
  accumulate_fill(acc, fill(2, 100.0, 4, TradeAggressor::Buy), Instrument{});
  accumulate_fill(acc, fill(3, -0.05, 0, TradeAggressor::Buy), Instrument{});  // zero size: row exists
  const LiveBar& bar = *acc.open_bar;
  ASSERT_EQ(bar.levels.size(), 2u);
  // levels is indexed in ascending price, so the negative row comes first, and it counts the
  // zero-size fill as a trade.
  EXPECT_EQ(bar.levels[0].price, d(-0.1));
  EXPECT_EQ(bar.levels[0].level.trades, 1u);
  const FootprintLevel* row = bar.levels.find(d(100.0));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->bid_volume, d(3));
  EXPECT_EQ(row->ask_volume, d(4));
  EXPECT_EQ(row->trades, 3u);
  EXPECT_EQ(bar.trades, 4u);
  // High and low take the raw fill prices, not the floored row prices.
  EXPECT_EQ(bar.high, d(100.09));
  EXPECT_EQ(bar.low, d(-0.05));
}

TEST(BarAccumulator, OverflowingVolumeIsSkippedAndCountsSaturate) {
  BarAccumulator acc = new_bar_accumulator(60);
  const Decimal huge{std::numeric_limits<std::int64_t>::max() - 5};
  accumulate_fill(acc, TradeFill{0, d(1), huge, TradeAggressor::Buy}, Instrument{});
  // Adding 1e9 units to huge would pass the int64 maximum, so this fill's volume is dropped and
  // the first total stays.
  accumulate_fill(acc, TradeFill{0, d(1), d(1), TradeAggressor::Buy}, Instrument{});
  EXPECT_EQ(acc.open_bar->levels[0].level.ask_volume, huge);
  // Forcing the bar's trade count to its maximum checks that one more fill leaves it there instead
  // of wrapping to 0.
  acc.open_bar->trades = std::numeric_limits<std::uint32_t>::max();
  accumulate_fill(acc, TradeFill{0, d(1), d(1), TradeAggressor::Sell}, Instrument{});
  EXPECT_EQ(acc.open_bar->trades, std::numeric_limits<std::uint32_t>::max());
}

TEST(RegroupLevels, MergesRowsIntoTallerRows) {
  LiveBar bar = bar_of({{100.0, 1, 0}, {100.2, 0, 2}, {100.4, 1, 1}, {100.5, 3, 0}, {-0.1, 1, 0}});
  // A 0.1 step times 5 rows gives rows 0.5 tall. 100.0, 100.2 and 100.4 sum into 100.0 (bid 1+0+1
  // = 2, ask 0+2+1 = 3), 100.5 starts its own row, and -0.1 floors down to -0.5.
  LevelRows r5 = regroup_levels(bar, d(0.1), 5);
  ASSERT_EQ(r5.size(), 3u);
  EXPECT_EQ(r5[0].price, d(-0.5));
  EXPECT_EQ(r5[1].price, d(100.0));
  EXPECT_EQ(r5[1].level.bid_volume, d(2));
  EXPECT_EQ(r5[1].level.ask_volume, d(3));
  EXPECT_EQ(r5[2].price, d(100.5));
  // rows 0 counts as 1: unchanged at the 0.1 grid.
  EXPECT_EQ(regroup_levels(bar, d(0.1), 0), bar.levels);
  // A non-positive height leaves the rows as they are.
  EXPECT_EQ(regroup_levels(bar, d(0), 5), bar.levels);
}

TEST(PointOfControl, LargestTotalWithTiesToLowestPrice) {
  // A bar with no rows has no point of control.
  EXPECT_FALSE(point_of_control(LiveBar{}));
  // Totals are 2, 3, 3 and 1, so rows 2 and 3 tie and the lower price wins. In the next bar, 3.5
  // beats 3.
  EXPECT_EQ(point_of_control(bar_of({{1, 1, 1}, {2, 3, 0}, {3, 0, 3}, {4, 1, 0}})), d(2));
  EXPECT_EQ(point_of_control(bar_of({{1, 1, 1}, {2, 3, 0}, {3, 0, 3.5}})), d(3));
}

TEST(ValueArea, WalksPairsWithTiesGoingUp) {
  struct Case {
    const char* name;
    LiveBar bar;
    std::int64_t permille;
    std::optional<std::pair<double, double>> want;
  } cases[] = {
      // 10,30,50(poc),20,20: target 91, up 40 vs down 40 -> up (90), then both rows below.
      {"tie goes up, then down", bar_of({{1, 10, 0}, {2, 30, 0}, {3, 0, 50}, {4, 20, 0}, {5, 0, 20}}),
       700, std::pair{1.0, 5.0}},
      {"pair taken whole", bar_of({{1, 5, 0}, {2, 50, 0}, {3, 30, 0}, {4, 1, 0}}), 600,
       std::pair{2.0, 4.0}},
      {"down when larger", bar_of({{1, 40, 0}, {2, 50, 0}, {3, 5, 0}}), 700, std::pair{1.0, 2.0}},
      {"one row", bar_of({{7, 1, 1}}), 700, std::pair{7.0, 7.0}},
      {"zero total", bar_of({{7, 0, 0}, {8, 0, 0}}), 700, std::pair{7.0, 7.0}},
      {"target reached at poc", bar_of({{1, 1, 0}, {2, 98, 0}, {3, 1, 0}}), 700, std::pair{2.0, 2.0}},
      {"no rows", LiveBar{}, 700, std::nullopt},
  };
  // value_area starts at the point of control and adds whichever pair holds more volume, the next
  // two rows above or the next two below, until the permille share of the total is reached. In
  // "pair taken whole", 600 permille of 86, the pair above adds 31 to the 50, and the area runs to
  // 4 even though row 3 alone suffices. In "down when larger", 40 below beats 5 above. With a zero
  // total, the lowest row is the point of control and already meets the target.
  for (const auto& c : cases) {
    auto got = value_area(c.bar, c.permille);
    if (!c.want) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->first, d(c.want->first)) << c.name;
    EXPECT_EQ(got->second, d(c.want->second)) << c.name;
  }
}

TEST(FindImbalances, DiagonalComparisonAtTheThreshold) {
  struct Case {
    const char* name;
    LiveBar bar;
    std::vector<Imbalance> want;
  } cases[] = {
      {"ratio exactly 3000", bar_of({{100.0, 1, 0}, {100.1, 0, 3}}), {{d(100.1), ImbalanceSide::Buy}}},
      {"2999 thousandths", bar_of({{100.0, 1, 0}, {100.1, 0, 2.999}}), {}},
      {"missing neighbour", bar_of({{100.1, 0, 3}}), {}},
      {"neighbour with zero bid", bar_of({{100.0, 0, 0}, {100.1, 0, 3}}), {{d(100.1), ImbalanceSide::Buy}}},
      {"below min volume", bar_of({{100.0, 0, 0}, {100.1, 0, 0.4}}), {}},
      {"sell against row above", bar_of({{100.0, 1.5, 0}, {100.1, 0, 0.5}}), {{d(100.0), ImbalanceSide::Sell}}},
      {"ratio truncates", bar_of({{100.0, 0.5001, 0}, {100.1, 0, 1.5}}), {}},
      {"both sides cancel",
       bar_of({{100.0, 0, 0}, {100.1, 1, 1}, {100.2, 0, 0}}),
       {}},
  };
  // At 3000 permille, a row is a buy imbalance when its ask is at least three times the bid one
  // step below. It is a sell imbalance when its bid is at least three times the ask one step
  // above. Both need at least min_volume 0.5 on that side. A zero neighbour passes at any ratio.
  // The ratio truncates to whole thousandths, so 1.5 / 0.5001 gives 2999. A row that is both buy
  // and sell cancels out.
  for (const auto& c : cases)
    EXPECT_EQ(find_imbalances(c.bar, 3000, d(0.5), d(0.1)), c.want) << c.name;
  // A step of 0 yields no imbalances.
  EXPECT_TRUE(find_imbalances(cases[0].bar, 3000, d(0.5), d(0)).empty());
}

// The neighbours one step away, looked up row by row: what the imbalances must equal on any rows,
// ascending (with gaps and prices at the 64-bit edges) or, as a document may hold them, not.
TEST(FindImbalances, EqualTheRowByRowLookupOnAnyRows) {
  // Reference version that looks up each row's neighbours by exact price, clamping at the int64
  // ends instead of wrapping.
  auto by_lookup = [](const LiveBar& bar, Decimal min_volume, Decimal step) {
    std::vector<Imbalance> out;
    for (const auto& row : bar.levels) {
      const FootprintLevel* below = bar.levels.find(Decimal{saturating_add(row.price.units, -step.units)});
      const FootprintLevel* above = bar.levels.find(Decimal{saturating_add(row.price.units, step.units)});
      const std::int64_t ask = row.level.ask_volume.units, bid = row.level.bid_volume.units;
      auto reaches = [](std::int64_t num, std::int64_t den) {
        // The product is taken in 128 bits, so num * 1000 cannot overflow before the division.
        return static_cast<__int128>(num) * 1000 / den >= 3000;
      };
      const bool buy = below && ask >= min_volume.units && ask > 0 &&
                       (below->bid_volume.units <= 0 || reaches(ask, below->bid_volume.units));
      const bool sell = above && bid >= min_volume.units && bid > 0 &&
                        (above->ask_volume.units <= 0 || reaches(bid, above->ask_volume.units));
      // A row that is both buy and sell, or neither, adds nothing.
      if (buy != sell) out.push_back(Imbalance{row.price, buy ? ImbalanceSide::Buy : ImbalanceSide::Sell});
    }
    return out;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::mt19937_64 rng(3);
  for (int round = 0; round < 300; ++round) {
    // Steps of 0.1, 0.2 or 0.3 are combined with three bases: just below the int64 maximum, just
    // above the minimum, and a middle price, so neighbour lookups reach both edges.
    const std::int64_t step = 100'000'000 * static_cast<std::int64_t>(1 + rng() % 3);
    const std::int64_t base = round % 3 == 0 ? kMax - 40 * step : round % 3 == 1 ? kMin + step / 2 : 60'000 * step;
    LiveBar bar;
    std::vector<std::int64_t> prices;
    // About two in three of the 40 grid slots get a row, and one in five of those is shifted half
    // a step off the grid, leaving gaps and rows that are off the grid.
    for (std::int64_t k = 0; k < 40; ++k)
      if (rng() % 3 != 0) prices.push_back(base + k * step + (rng() % 5 == 0 ? step / 2 : 0));
    if (round % 5 == 4) std::shuffle(prices.begin(), prices.end(), rng);  // out of order
    // Rows are appended in the order of prices, which is shuffled every fifth round, with each
    // volume below 4.
    for (std::int64_t p : prices)
      bar.levels.push_back_ordered(Decimal{p}, FootprintLevel{Decimal{static_cast<std::int64_t>(rng() % 4'000'000'000)},
                                                              Decimal{static_cast<std::int64_t>(rng() % 4'000'000'000)}});
    // min_volume stays below 1.
    const Decimal min_volume{static_cast<std::int64_t>(rng() % 1'000'000'000)};
    ASSERT_EQ(find_imbalances(bar, 3000, min_volume, Decimal{step}), by_lookup(bar, min_volume, Decimal{step}))
        << "round " << round;
  }
}

TEST(ImbalanceMarks, StackedRunsNeedAdjacentRowsOfOneSide) {
  // Collects the prices marked stacked, in the map's order.
  auto stacked_prices = [](const ImbalanceMarks& m) {
    std::vector<Decimal> out;
    for (auto& [p, mark] : m)
      if (mark.stacked) out.push_back(p);
    return out;
  };
  // Buy imbalances at 100.0..100.2 (each row's ask against a zero-bid row below).
  LiveBar three = bar_of({{99.9, 0, 0}, {100.0, 0, 1}, {100.1, 0, 1}, {100.2, 0, 1}});
  // Three adjacent buys meet a stack of 3, so all three are stacked, and a stack of 4 marks none.
  // The zero row at 99.9 is only the neighbour below 100.0 and is not an imbalance itself.
  ImbalanceMarks m = imbalance_marks(three, 3000, d(0.5), d(0.1), 3);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(stacked_prices(m).size(), 3u);
  EXPECT_TRUE(stacked_prices(imbalance_marks(three, 3000, d(0.5), d(0.1), 4)).empty());
  // stack 0 or 1 marks every imbalance stacked.
  LiveBar one = bar_of({{100.0, 0, 0}, {100.1, 0, 1}});
  EXPECT_TRUE(imbalance_marks(one, 3000, d(0.5), d(0.1), 1).at(d(100.1)).stacked);
  EXPECT_TRUE(imbalance_marks(one, 3000, d(0.5), d(0.1), 0).at(d(100.1)).stacked);
  // A gap breaks the run: 100.0, 100.1, 100.3.
  LiveBar gap = bar_of({{99.9, 0, 0}, {100.0, 0, 1}, {100.1, 0, 1}, {100.2, 0, 0}, {100.3, 0, 1}});
  EXPECT_TRUE(stacked_prices(imbalance_marks(gap, 3000, d(0.5), d(0.1), 3)).empty());
  // A change of side breaks the run: buys at 100.0 and 100.1, then a sell at 100.2.
  LiveBar mixed = bar_of({{99.9, 0, 0}, {100.0, 0, 1}, {100.1, 0, 1}, {100.2, 1, 0}, {100.3, 0, 0}});
  // With a stack of 2, the two buys stack, while the sell at 100.2 stands alone; its bid of 1 is
  // set against the zero ask at 100.3.
  ImbalanceMarks mm = imbalance_marks(mixed, 3000, d(0.5), d(0.1), 2);
  ASSERT_EQ(mm.size(), 3u);
  EXPECT_EQ(mm.at(d(100.2)).side, ImbalanceSide::Sell);
  EXPECT_EQ(stacked_prices(mm), (std::vector<Decimal>{d(100.0), d(100.1)}));
}

TEST(ParseValueAreaPercent, AcceptsZeroToHundred) {
  struct Case {
    double in;
    std::optional<std::uint64_t> want;
    const char* error;
  } cases[] = {
      {0, 0, ""},
      {70, 70000, ""},
      {68.27, 68270, ""},
      {100, 100000, ""},
      {100.0001, std::nullopt, "value area must be 0-100 percent, got 100.0001"},
      {150, std::nullopt, "value area must be 0-100 percent, got 150"},
      {-5, std::nullopt, "value area must be 0-100 percent, got -5"},
      {-0.00001, std::nullopt, "value area must be 0-100 percent, got -0.00001"},
      {1e16, std::nullopt, "value area must be 0-100 percent, got 10000000000000000"},
      {NAN, std::nullopt, "value area must be 0-100 percent, got NaN"},
      {-INFINITY, std::nullopt, "value area must be 0-100 percent, got -inf"},
  };
  // parse_value_area_percent returns thousandths of a percent, so 68.27 gives 68270. For anything
  // outside 0 to 100, including NaN and the infinities, it returns an error whose text prints the
  // input in full digits rather than in exponent form.
  for (const auto& c : cases) {
    auto got = parse_value_area_percent(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(MergeLiveBar, LaterEndGivesCloseAndRowsAdd) {
  LiveBar a = bar_of({{100, 1, 2}});
  a.open_ns = 0;
  a.end_ns = 60;
  a.open = d(100);
  a.high = d(101);
  a.low = d(99);
  a.close = d(100.5);
  a.trades = 3;
  LiveBar b = bar_of({{100, 1, 1}, {102, 0, 5}});
  b.open_ns = 0;
  b.end_ns = 60;  // equal end favours the later bar
  b.open = d(98);
  b.high = d(102);
  b.low = d(99.5);
  b.close = d(101.5);
  b.trades = std::numeric_limits<std::uint32_t>::max();
  // Merging b into a keeps a's open, takes the close of whichever bar ends later, and takes the
  // higher high and the lower low. Trade counts add but stop at the uint32 maximum. The shared row
  // 100 sums to bid 2 and ask 3, and row 102 is added.
  merge_live_bar(a, b);
  EXPECT_EQ(a.open, d(100));
  EXPECT_EQ(a.close, d(101.5));
  EXPECT_EQ(a.high, d(102));
  EXPECT_EQ(a.low, d(99));
  EXPECT_EQ(a.trades, std::numeric_limits<std::uint32_t>::max());
  ASSERT_EQ(a.levels.size(), 2u);
  EXPECT_EQ(a.levels[0].level.bid_volume, d(2));
  EXPECT_EQ(a.levels[0].level.ask_volume, d(3));
  LiveBar c = b;
  c.end_ns = 30;
  c.close = d(7);
  // c ends at 30, before a's end of 60, so a keeps its close.
  merge_live_bar(a, c);
  EXPECT_EQ(a.close, d(101.5));
  // Row sums saturate rather than wrap.
  LiveBar big = bar_of({});
  big.levels.at_or_insert(d(1)).ask_volume = Decimal{std::numeric_limits<std::int64_t>::max()};
  LiveBar big2 = big;
  merge_live_bar(big, big2);
  EXPECT_EQ(big.levels[0].level.ask_volume.units, std::numeric_limits<std::int64_t>::max());
}

// Rows of two bars interleaved, shared and apart: the sums of a row-by-row lookup and insert.
TEST(MergeLiveBar, RowsMergeAsRowByRowAdditions) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    LiveBar into, from;
    for (LiveBar* b : {&into, &from}) {
      const int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) {
        // Prices come from 20 slots 0.1 apart, so rows repeat within a bar and overlap between the
        // two bars. Each bar gets up to 11 additions.
        FootprintLevel& l = b->levels.at_or_insert(Decimal{static_cast<std::int64_t>(rng() % 20) * 100'000'000});
        l.bid_volume.units += static_cast<std::int64_t>(rng() % 1000);
        l.ask_volume.units += static_cast<std::int64_t>(rng() % 1000);
        l.trades += static_cast<std::uint32_t>(rng() % 5);
      }
    }
    // The expected rows add every row of from into a copy of into, by lookup and insert.
    // merge_live_bar must match them exactly.
    LevelRows want = into.levels;
    for (const auto& row : from.levels) {
      FootprintLevel& l = want.at_or_insert(row.price);
      l.bid_volume.units += row.level.bid_volume.units;
      l.ask_volume.units += row.level.ask_volume.units;
      l.trades += row.level.trades;
    }
    merge_live_bar(into, from);
    ASSERT_EQ(into.levels, want) << round;
  }
}

}  // namespace
}  // namespace qel
