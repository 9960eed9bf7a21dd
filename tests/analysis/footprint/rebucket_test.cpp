/*
 * Tests rebucket_footprint, which folds the bars of a parsed footprint document into a coarser
 * timeframe and, when asked, into taller price rows. Inputs come from JSON text through doc_of,
 * and results are compared as text written by footprint_text. Two randomized tests check it
 * against other paths. One builds bars straight from trades. The other folds in-memory bars with
 * rebucket_live_bars and writes them with live_export_document. Each uses a fixed seed, so its
 * inputs are the same on every run.
 */
#include "analysis/footprint/rebucket.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "analysis/footprint/live_export.h"
#include "json/reader.h"

namespace qel {
namespace {

// Timestamps are counts of nanoseconds, so a second is 1e9 of them.
constexpr std::int64_t kSec = 1'000'000'000;
// Turns a double into a Decimal count of 1e-9 by rounding x * 1e9. For example, d(0.1) gives
// 100000000 units and d(1) gives 1000000000.
Decimal d(double x) { return Decimal{std::llround(x * 1e9)}; }

// A parse failure is only a non-fatal expectation, and an empty Json stands in so the test goes
// on. That lets "[1]" and other shapes reach from_json and rebucket_footprint's own refusal.
FootprintDoc doc_of(std::string_view text) {
  auto j = read_json(text);
  EXPECT_TRUE(j) << text;
  return FootprintDoc::from_json(j ? *j : Json());
}

// Drops everything before the "bars" member, so two documents compare only on their bars. The text
// must contain `"bars":`; otherwise find gives npos and substr throws.
std::string bars_text(const FootprintDoc& doc) {
  std::string text = footprint_text(doc);
  return text.substr(text.find(R"("bars":)"));
}

const Timeframe k5m{TimeUnit::Minutes, 5};

// All three shapes lack a bars array and get the same error text. An empty array is not a refusal:
// the document comes back with its other members and no bars.
TEST(RebucketFootprint, RefusesDocumentsWithoutBars) {
  for (const char* text : {"[1]", R"({"x":1})", R"({"bars":{}})"}) {
    auto got = rebucket_footprint(doc_of(text), k5m, 700, true, d(1));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), "footprint export has no `bars`");
  }
  auto empty = rebucket_footprint(doc_of(R"({"display_tick":1.0,"bars":[]})"), k5m, 700, true, d(1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(footprint_text(*empty), R"({"display_tick":1.0,"bars":[]})");
}

// The expected buckets trace the floor by 300 s. t=-240 and t=-300 both land in -300, with open
// 1.0 from t=-300, close 2.5 from t=-240 and trades 1+1. In bucket 0, t=0, 120 and 240 give open
// 1.0, high 9.0, low 0.5, close 5.5 and trades 1+1+2=4. The float t=60.0 adds nothing. In bucket
// 600 the later tie gives 8.0 for open and close, and its trades of -1 leaves the count at 1.
TEST(RebucketFootprint, FoldsOpenCloseHighLowAndTrades) {
  // Out of order; two bars at t=120 (the later in the array gives open and close there);
  // a float "t" is skipped; a bar without "c" still creates its bucket; bars before 1970 take
  // their close from the latest "t" like any other.
  const auto doc = doc_of(R"({"display_tick":1.0,"aggregation":10,"bars":[
    {"t":240,"o":5.0,"h":9.0,"l":5.0,"c":5.5,"trades":2},
    {"t":0,"o":1.0,"h":2.0,"l":0.5,"c":1.5,"trades":1,"archived":true},
    {"t":60.0,"o":100.0,"h":100.0,"l":100.0,"c":100.0,"trades":9},
    {"t":120,"o":3.0,"h":3.0,"l":3.0,"c":3.0,"trades":1},
    {"t":600,"o":7.0,"h":7.0,"l":7.0,"c":7.0,"trades":1},
    {"t":600,"o":8.0,"h":8.0,"l":8.0,"c":8.0,"trades":-1},
    {"t":900,"o":1.0,"h":1.0,"l":1.0},
    {"t":-240,"o":2.0,"h":2.0,"l":2.0,"c":2.5,"trades":1},
    {"t":-300,"o":1.0,"h":1.0,"l":1.0,"c":1.5,"trades":1}
  ]})");
  // The requested height 0.1 is finer than the document's display_tick of 1.0, so the output keeps
  // 1.0. Members such as "aggregation" pass through, while "archived" is gone.
  auto got = rebucket_footprint(doc, k5m, 700, true, d(0.1));
  ASSERT_TRUE(got);
  EXPECT_EQ(footprint_text(*got),
            R"({"display_tick":1.0,"aggregation":10,"bars":[)"
            R"({"t":-300,"o":1.0,"h":2.0,"l":1.0,"c":2.5,"trades":2,"volume":0.0,"delta":0.0,"levels":[]},)"
            R"({"t":0,"o":1.0,"h":9.0,"l":0.5,"c":5.5,"trades":4,"volume":0.0,"delta":0.0,"levels":[]},)"
            R"({"t":600,"o":8.0,"h":8.0,"l":7.0,"c":8.0,"trades":1,"volume":0.0,"delta":0.0,"levels":[]}]})");
}

// With 1.0 rows, 65000.1 and 65000.9 fold into the 65000.0 row, giving b 0.1+0.2 = 0.3 exactly and
// a 0.2+0.000001 = 0.200001. The level at 65001.2 folds into 65001.0, and the unread 65001.0 level
// adds nothing.
TEST(RebucketFootprint, RowHeightsAndExactRowSums) {
  // The 65001.0 row's "b" (1e-10) is not a whole count of 1e-9: that level does not read.
  const std::string bars = R"("bars":[{"t":0,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1,"levels":[
      {"p":65000.1,"b":0.1,"a":0.2},{"p":65000.9,"b":0.2,"a":0.000001},{"p":65001.0,"b":1e-10,"a":1.0},
      {"p":65001.2,"b":0.3,"a":0.0}]}]})";
  // One scenario: the source document, whether rows are regrouped, the requested row height, the
  // levels text expected somewhere in the output, and how the output must begin.
  struct Case {
    const char* name;
    std::string doc;
    bool regroup;
    double requested;
    std::string want_levels;
    std::string want_prefix;
  } cases[] = {
      {"taller rows", R"({"display_tick":0.1,)" + bars, true, 1.0,
       R"([{"p":65000.0,"b":0.3,"a":0.200001},{"p":65001.0,"b":0.3,"a":0.0}])",
       R"({"display_tick":1.0,"bars")"},
      {"never finer than the document", R"({"display_tick":1.0,)" + bars, true, 0.5,
       R"([{"p":65000.0,"b":0.3,"a":0.200001},{"p":65001.0,"b":0.3,"a":0.0}])", R"({"display_tick":1.0,"bars")"},
      {"regroup off without display_tick uses 1.0", "{" + bars, false, 0.1,
       R"([{"p":65000.0,"b":0.3,"a":0.200001},{"p":65001.0,"b":0.3,"a":0.0}])", R"({"bars")"},
      {"document tick kept", R"({"display_tick":0.1,)" + bars, false, 1.0,
       R"([{"p":65000.1,"b":0.1,"a":0.2},{"p":65000.9,"b":0.2,"a":1e-6},{"p":65001.2,"b":0.3,"a":0.0}])", R"({"display_tick":0.1,"bars")"},
  };
  for (const auto& c : cases) {
    auto got = rebucket_footprint(doc_of(c.doc), k5m, 700, c.regroup, d(c.requested));
    ASSERT_TRUE(got) << c.name;
    const std::string text = footprint_text(*got);
    // Only the first bar's levels are searched for, since the fixture has a single bar.
    EXPECT_NE(text.find(R"("levels":)" + c.want_levels), std::string::npos) << c.name << "\n" << text;
    // The prefix shows the display_tick written out, or none at all when the input had none and
    // regrouping was off.
    EXPECT_TRUE(text.starts_with(c.want_prefix)) << c.name << "\n" << text;
  }
}

// Trades -> 1m export -> re-bucketed equals trades -> coarser bars -> export, byte for byte.
TEST(RebucketFootprint, MinuteBarsRebucketedEqualBarsBuiltFromTrades) {
  std::mt19937_64 rng(42);
  const Instrument ins = *make_instrument(Venue::BinanceUsdm, "BTCUSDT");
  for (int round = 0; round < 12; ++round) {
    // Odd rounds use 10 rows and even rounds 1, which gives row heights of 1.0 and 0.1 further
    // down.
    const std::uint32_t rows = round % 2 ? 10 : 1;
    // Every third round uses hourly bars and the rest five-minute bars.
    const Timeframe tf = round % 3 == 0 ? Timeframe{TimeUnit::Minutes, 60} : k5m;
    std::vector<TradeFill> trades;
    // The start is offset by up to 999 s, so the first trade rarely sits on a bucket boundary.
    std::int64_t t = 1'700'000'000 * kSec + static_cast<std::int64_t>(rng() % 1000) * kSec;
    const int n = 200 + static_cast<int>(rng() % 600);
    for (int i = 0; i < n; ++i) {
      // Ties, bursts and empty minutes.
      const int gap = static_cast<int>(rng() % 10);
      // A gap of 0 to 3 repeats the timestamp (ties), 4 to 8 adds 0 to 19 s (bursts), and 9 jumps
      // 600 s, leaving whole minutes with no trades.
      t += gap < 4 ? 0 : gap < 9 ? static_cast<std::int64_t>(rng() % 20) * kSec : 600 * kSec;
      // Prices start at 65000 in 1e-9 units, plus up to 39999 steps of 10'000'000 units, which is
      // 0.01 each.
      const Decimal price{65000'000000000 + static_cast<std::int64_t>(rng() % 40000) * 100'000'00};
      // Sizes are below 3'000'000'000 units, that is under 3.0.
      const Decimal size{static_cast<std::int64_t>(rng() % 3'000'000'000)};
      trades.push_back(TradeFill{t, price, size, static_cast<TradeAggressor>(rng() % 3)});
    }
    BarAccumulator minute = new_bar_accumulator(60);
    BarAccumulator coarse = new_bar_accumulator(timeframe_seconds(tf));
    for (const auto& f : trades) {
      accumulate_fill(minute, f, ins);
      accumulate_fill(coarse, f, ins);
    }
    const FootprintDoc m1 = build_footprint_export(accumulated_bars(minute), rows);
    const FootprintDoc direct = build_footprint_export(accumulated_bars(coarse), rows);
    // The requested height is rows × 0.1 (100'000'000 units): 0.1 for 1 row and 1.0 for 10. It
    // matches what the direct build uses for the same row count.
    auto rebucketed = rebucket_footprint(m1, tf, 700, true, Decimal{rows * 100'000'000LL});
    ASSERT_TRUE(rebucketed);
    // Only the bars are compared, because the members before them may differ between a re-bucketed
    // and a direct export.
    ASSERT_EQ(bars_text(*rebucketed), bars_text(direct)) << "round " << round;
    // The typed writer agrees with the document-model writer on every one of these documents.
    for (const FootprintDoc* doc : std::initializer_list<const FootprintDoc*>{&m1, &direct, &*rebucketed})
      ASSERT_EQ(footprint_text(*doc), to_json_text(doc->to_json())) << "round " << round;
  }
}

// In-memory bars folded as bars give the document of re-bucketing their export, byte for byte:
// bars out of order and sharing seconds, bars before 1970, volumes and prices past 2^52 counts
// (read back from their printed numbers; some then do not read and are skipped), every row
// count and sub-minute and minute timeframes.
TEST(RebucketFootprint, LiveBarsFoldLikeTheDocumentOfTheirExport) {
  std::mt19937_64 rng(7);
  const Instrument ins = *make_instrument(Venue::BinanceUsdm, "BTCUSDT");
  const Timeframe tfs[] = {{TimeUnit::Seconds, 20}, {TimeUnit::Seconds, 30}, {TimeUnit::Seconds, 40},
                           {TimeUnit::Seconds, 50}, {TimeUnit::Minutes, 1},  {TimeUnit::Minutes, 60}};
  // A row count of 0 is included with the others.
  const std::uint32_t row_counts[] = {1, 3, 10, 1000, 0};
  // Adds up to 1e12 units (1000.0) to a large base, for volumes near the top of the int64 range.
  auto big = [&](std::int64_t base) { return Decimal{base + static_cast<std::int64_t>(rng() % 1'000'000'000'000)}; };
  for (int round = 0; round < 30; ++round) {
    const Timeframe tf = tfs[round % 6];
    const std::uint32_t rows = row_counts[round % 5];
    // Rounds 3, 7, 11 and so on use very large prices and volumes.
    const bool huge = round % 4 == 3;
    std::vector<LiveBar> bars;
    // Every third round starts 1000 s before 1970, so negative times must floor into their
    // buckets.
    std::int64_t t = (round % 3 == 0 ? -1'000 : 1'700'000'000) * kSec;
    const int n = 20 + static_cast<int>(rng() % 120);
    for (int i = 0; i < n; ++i) {
      const int step = static_cast<int>(rng() % 8);
      // One step in eight repeats the second and five add 10 s. One adds 3 s plus 1 ns, so the bar
      // is off a whole second. One goes back 25 s, so the bars are out of order.
      t += step == 0 ? 0 : step < 6 ? 10 * kSec : step == 6 ? 3 * kSec + 1 : -25 * kSec;
      LiveBar bar;
      bar.open_ns = t;
      bar.end_ns = t + 10 * kSec;
      bar.instrument = ins;
      // 5'000'000'000'000'000 units is 5'000'000.0, and 65'000'000'000'000 is 65000.0. Prices then
      // step by 100'000'000 units, that is 0.1.
      const std::int64_t centre = huge ? 5'000'000'000'000'000 : 65'000'000'000'000;
      bar.open = Decimal{centre + static_cast<std::int64_t>(rng() % 300) * 100'000'000};
      bar.close = Decimal{centre + static_cast<std::int64_t>(rng() % 300) * 100'000'000};
      bar.high = std::max(bar.open, bar.close);
      bar.low = std::min(bar.open, bar.close);
      bar.trades = static_cast<std::uint32_t>(rng() % 50);
      const int levels = static_cast<int>(rng() % 40);
      for (int k = 0; k < levels; ++k) {
        // A repeated price gets the existing level, and its volumes below are overwritten rather
        // than added.
        FootprintLevel& l = bar.levels.at_or_insert(Decimal{centre + static_cast<std::int64_t>(rng() % 300) * 100'000'000});
        // 9'000'000'000'000'000'000 plus at most 1e12 stays below INT64_MAX. Such a count is far
        // past 2^52, so its printed double may not read back exactly.
        l.bid_volume = huge && k % 3 == 0 ? big(9'000'000'000'000'000'000) : Decimal{static_cast<std::int64_t>(rng() % 3'000'000'000)};
        // 4'600'000'000'000'000 is above 2^52 (4'503'599'627'370'496), the edge where a count of
        // 1e-9 printed as a double starts to lose exactness.
        l.ask_volume = huge && k % 5 == 0 ? big(4'600'000'000'000'000) : Decimal{static_cast<std::int64_t>(rng() % 3'000'000'000)};
        l.trades = 1;
      }
      bars.push_back(std::move(bar));
    }
    std::vector<const LiveBar*> refs;
    for (const LiveBar& b : bars) refs.push_back(&b);
    // The document path: export, then rebucket with regrouping off and a zero Decimal height.
    auto from_doc = rebucket_footprint(build_footprint_export(refs, rows), tf, 700, false, Decimal{});
    ASSERT_TRUE(from_doc);
    // The live path folds the same pointers directly. bars.front() is valid because each round
    // makes at least 20 bars.
    const FootprintDoc from_bars = live_export_document(&bars.front(), rows, rebucket_live_bars(refs, rows, tf, 700));
    ASSERT_EQ(footprint_text(from_bars), footprint_text(*from_doc)) << "round " << round;
  }
  // No bars: the export's members and no bars.
  auto none = rebucket_footprint(build_footprint_export(std::vector<const LiveBar*>{}, 10), tfs[1], 700, false, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(footprint_text(live_export_document(nullptr, 10, rebucket_live_bars({}, 10, tfs[1], 700))),
            footprint_text(*none));
}

}  // namespace
}  // namespace qel
