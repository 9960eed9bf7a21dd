#include "server/history/candle_merge.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <iomanip>
#include <cmath>
#include <limits>
#include <random>

#include "json/reader.h"

namespace qel::history {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kTen = 1'700'042'400;  // a 10:00 UTC, in seconds
constexpr std::int64_t kTenMs = kTen * 1000;
constexpr std::int64_t kMin = 60'000;

FootprintDoc doc_of(const std::string& text) {
  auto j = read_json(text);
  EXPECT_TRUE(j.has_value()) << text;
  return FootprintDoc::from_json(j ? *j : Json());
}

std::string secs(std::int64_t seconds) { return std::to_string(seconds); }

// A typed bar (known layout) at `seconds`.
std::string live_bar(std::int64_t seconds, const std::string& extra = "") {
  return R"({"t":)" + secs(seconds) +
         R"(,"o":100.5,"h":101.5,"l":99.5,"c":100.5,"trades":5,"volume":2.5,"delta":0.5,"levels":[]})" + extra;
}

Candle candle(std::int64_t ms, double o = 100, double h = 102, double l = 98, double c = 101, double v = 4,
              double d = -1, std::uint64_t n = 7) {
  return Candle{ms, o, h, l, c, v, d, n};
}

std::string candle_bar(std::int64_t seconds, const std::string& levels = "[]") {
  return R"({"t":)" + secs(seconds) + R"(,"o":100.0,"h":102.0,"l":98.0,"c":101.0,"volume":4.0,"delta":-1.0,"trades":7,"levels":)" +
         levels + R"(,"archived":true})";
}

struct MergeCase {
  const char* name;
  std::string doc;
  std::vector<Candle> older, newer;
  ArchivedMinutes archived;
  std::int64_t span_ms;
  std::string want;
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class CandleMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(CandleMerge, GivesTheExactAnswerText) {
  const MergeCase& c = GetParam();
  const FootprintDoc merged = merge_candle_history(doc_of(c.doc), c.older, c.newer, c.archived, c.span_ms);
  EXPECT_EQ(footprint_text(merged), c.want);
}

// The full merge with its first `dropped` bars erased, as text.
std::string full_merge_minus(const MergeCase& c, std::size_t keep, std::size_t& dropped) {
  FootprintDoc full = merge_candle_history(doc_of(c.doc), c.older, c.newer, c.archived, c.span_ms);
  dropped = 0;
  if (full.has_bars() && full.bars().size() > keep) {
    dropped = full.bars().size() - keep;
    full.bars().erase(full.bars().begin(), full.bars().begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  return footprint_text(full);
}

TEST_P(CandleMerge, CappedMergeIsTheFullMergeWithoutItsOldestBars) {
  const MergeCase& c = GetParam();
  for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000}}) {
    std::size_t want_dropped = 0;
    const std::string want = full_merge_minus(c, keep, want_dropped);
    const CappedMerge capped = merge_candle_history_capped(doc_of(c.doc), c.older, c.newer, c.archived, c.span_ms, keep);
    EXPECT_EQ(footprint_text(capped.doc), want) << "keep " << keep;
    EXPECT_EQ(capped.dropped, want_dropped) << "keep " << keep;
  }
}

const std::int64_t k15 = 15 * kMin;

INSTANTIATE_TEST_SUITE_P(
    Cases, CandleMerge,
    ::testing::Values(
        // The capture began at 10:07: the candle of 10:00..10:06 completes the first bar; close,
        // levels and "t" stay; "partial_cells" goes after the existing keys.
        MergeCase{"FoldsTheCandleAtTheFirstBar",
                  R"({"instrument":"BTCUSDT","bars":[)" + live_bar(kTen, R"(,{"t":)" + secs(kTen + 900) + R"(})") +
                      R"(],"source":"live"})",
                  {candle(kTenMs - k15, 90, 91, 89, 90, 1, 0, 1), candle(kTenMs, 99, 103, 100, 100.25, 1.5, -2, 7)},
                  {},
                  {},
                  k15,
                  R"({"instrument":"BTCUSDT","bars":[{"t":)" + secs(kTen - 900) +
                      R"(,"o":90.0,"h":91.0,"l":89.0,"c":90.0,"volume":1.0,"delta":0.0,"trades":1,"levels":[],"archived":true},)" +
                      R"({"t":)" + secs(kTen) +
                      R"(,"o":99.0,"h":103.0,"l":99.5,"c":100.5,"trades":12,"volume":4.0,"delta":-1.5,"levels":[],)" +
                      R"("partial_cells":true},{"t":)" + secs(kTen + 900) + R"(}],"source":"live"})"},
        // A JSON bar without "h": it keeps none; trades 5 + 7; non-finite candle values leave the
        // fields as they were.
        MergeCase{"FoldIntoAnUntypedBar",
                  R"({"bars":[{"t":)" + secs(kTen) + R"(,"l":99,"volume":2,"delta":1,"trades":5,"x":1}]})",
                  {candle(kTenMs, kNaN, 110, kNaN, 1, INFINITY, 0.5, 7)},
                  {},
                  {},
                  kMin,
                  R"({"bars":[{"t":)" + secs(kTen) +
                      R"(,"l":99.0,"volume":2,"delta":1.5,"trades":12,"x":1,"partial_cells":true}]})"},
        // No candle exactly at the first bar: nothing folded; older candles after it never added.
        MergeCase{"NoCandleAtTheFirstBar",
                  R"({"bars":[)" + live_bar(kTen) + "]}",
                  {candle(kTenMs - kMin), candle(kTenMs + 1000), candle(kTenMs + kMin)},
                  {},
                  {},
                  kMin,
                  R"({"bars":[)" + candle_bar(kTen - 60) + "," + live_bar(kTen) + "]}"},
        // Gaps: a newer candle on an existing second adds nothing, ones before the first bar are
        // not considered; two added give "gap_fill": 2 and a sort by "t".
        MergeCase{"GapsAreFilledAndSorted",
                  R"({"bars":[)" + live_bar(kTen) + "," + live_bar(kTen + 180) + R"(],"gap_fill":"old","z":1})",
                  {},
                  {candle(kTenMs - kMin), candle(kTenMs), candle(kTenMs + kMin), candle(kTenMs + 180'000),
                   candle(kTenMs + 240'000)},
                  {},
                  kMin,
                  R"({"bars":[)" + live_bar(kTen) + "," + candle_bar(kTen + 60) + "," + live_bar(kTen + 180) + "," +
                      candle_bar(kTen + 240) + R"(],"gap_fill":2,"z":1})"},
        // Sorting puts bars without an integer "t" (a float, a non-object) first, in their order.
        MergeCase{"UntimedBarsSortFirst",
                  R"({"bars":[)" + live_bar(kTen) + R"(,{"t":5.5},7]})",
                  {},
                  {candle(kTenMs + kMin)},
                  {},
                  kMin,
                  R"({"bars":[{"t":5.5},7,)" + live_bar(kTen) + "," + candle_bar(kTen + 60) + R"(],"gap_fill":1})"},
        // No newer candle added: no "gap_fill", the history precedes the bars in their own order.
        MergeCase{"HistoryWithoutGaps",
                  R"({"bars":[)" + live_bar(kTen) + "," + live_bar(kTen - 600) + "]}",
                  {candle(kTenMs - 2 * kMin)},
                  {candle(kTenMs - 600'000)},
                  {},
                  kMin,
                  R"({"bars":[)" + candle_bar(kTen - 120) + "," + live_bar(kTen) + "," + live_bar(kTen - 600) +
                      "]}"},
        // No bars at all: the 10:00 candle present in both lists comes once, from the older list;
        // "gap_fill" counts only the newer one added. A missing "bars" key goes last.
        MergeCase{"NoBarsTakesTheOlderCandleFirst",
                  R"({"instrument":"unknown"})",
                  {candle(kTenMs, 1, 1, 1, 1, 1, 1, 1)},
                  {candle(kTenMs), candle(kTenMs + kMin)},
                  {},
                  kMin,
                  R"({"instrument":"unknown","bars":[{"t":)" + secs(kTen) +
                      R"(,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"volume":1.0,"delta":1.0,"trades":1,"levels":[],"archived":true},)" +
                      candle_bar(kTen + 60) + R"(],"gap_fill":1})"},
        // A "bars" that is not an array is replaced in place; non-finite candle values are null;
        // an open time before 1970 rounds toward minus infinity.
        MergeCase{"BarsNotAnArray",
                  R"({"a":1,"bars":{"x":1},"b":2})",
                  {Candle{-1500, kNaN, INFINITY, 1, 2, 3, 4, 5}},
                  {},
                  {},
                  kMin,
                  R"({"a":1,"bars":[{"t":-2,"o":null,"h":null,"l":1.0,"c":2.0,"volume":3.0,"delta":4.0,"trades":5,)"
                  R"("levels":[],"archived":true}],"b":2})"},
        // Levels of a new bar come from its period's archived minutes: two rows at 100.05 summed,
        // a NaN price left out, the next bar's minute not included.
        MergeCase{"NewBarsCarryArchivedLevels",
                  R"({"bars":[]})",
                  {candle(kTenMs), candle(kTenMs + kMin)},
                  {},
                  {{kTenMs, {{100.05, 1.5, 0.25}, {kNaN, 9, 9}, {100.05, 0.5, 0.75}, {99.9, 0.1, 0.2}}},
                   {kTenMs + kMin, {{101, 1, 2}}}},
                  kMin,
                  R"({"bars":[)" + candle_bar(kTen, R"([{"p":99.9,"b":0.2,"a":0.1},{"p":100.05,"b":1.0,"a":2.0}])") +
                      "," + candle_bar(kTen + 60, R"([{"p":101.0,"b":2.0,"a":1.0}])") + "]}"}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// Gap filling reorders every bar: long permutation cycles land each bar at its place, equal
// times keep their order, untimed bars go first.
TEST(CandleMergeSort, EveryBarReachesItsPlace) {
  std::string bars;
  const std::int64_t times[] = {600, 300, 480, 60, 900, 120, 480, 30};
  for (std::int64_t t : times) bars += R"({"t":)" + secs(t) + R"(,"n":)" + secs(bars.size()) + "},";
  const FootprintDoc merged = merge_candle_history(doc_of(R"({"bars":[)" + bars + R"("x"]})"), {},
                                                   {candle(700'000), candle(960'000), candle(600'000)}, {}, kMin);
  std::string order;
  for (const auto& slot : merged.bars()) {
    const auto t = bar_time(slot);
    order += (t ? secs(*t) : std::string("-")) + " ";
  }
  EXPECT_EQ(order, "- 30 60 120 300 480 480 600 700 900 960 ");
  // The two bars at 480 keep their order.
  const Json j = merged.to_json();
  EXPECT_LT(j["bars"][5]["n"].get<int>(), j["bars"][6]["n"].get<int>());
  EXPECT_EQ(j["gap_fill"], 2);
}

// With older and newer candles around unsorted bars, the bars kept under a cap are the newest
// of the sorted answer, whichever list each came from.
TEST(CandleMergeSort, CapKeepsTheNewestOfTheSortedAnswer) {
  std::string bars;
  for (std::int64_t t : {600, 300, 480, 60, 900}) bars += R"({"t":)" + secs(t) + "},";
  const std::string doc = R"({"bars":[)" + bars + R"("x"]})";
  const std::vector<Candle> older = {candle(0), candle(240'000), candle(540'000)};
  const std::vector<Candle> newer = {candle(700'000), candle(960'000), candle(360'000)};
  const FootprintDoc full = merge_candle_history(doc_of(doc), older, newer, {}, kMin);
  ASSERT_EQ(full.bars().size(), 11u);
  for (std::size_t keep = 0; keep <= 12; ++keep) {
    const CappedMerge capped = merge_candle_history_capped(doc_of(doc), older, newer, ArchivedMinutes{}, kMin, keep);
    const std::size_t dropped = keep < 11 ? 11 - keep : 0;
    EXPECT_EQ(capped.dropped, dropped);
    std::vector<FpBarSlot> want(full.bars().begin() + static_cast<std::ptrdiff_t>(dropped), full.bars().end());
    EXPECT_EQ(footprint_text(capped.doc), footprint_text(full.with_bars(want))) << "keep " << keep;
  }
}

TEST(CandleMergePassThrough, NonObjectAnswerIsUnchanged) {
  const FootprintDoc merged =
      merge_candle_history(doc_of(R"([1,{"t":2}])"), {candle(0)}, {candle(1000)}, {}, kMin);
  EXPECT_EQ(footprint_text(merged), R"([1,{"t":2}])");
}

TEST(ArchivedLevels, WindowIsAtLeastOneMinuteAndTheWholeBarWhenLonger) {
  ArchivedMinutes rows;
  for (int m = -1; m <= 15; ++m) rows[kTenMs + m * kMin] = {ArchiveRow{100, 0, 1}};
  auto bids = [&](std::int64_t span) {
    const auto levels = archived_levels(rows, kTenMs, span);
    return levels.empty() ? 0.0 : levels.front().b.value;
  };
  EXPECT_EQ(bids(60'000), 1);
  EXPECT_EQ(bids(30'000), 1);
  EXPECT_EQ(bids(900'000), 15);
  EXPECT_TRUE(archived_levels(rows, kTenMs + 100 * kMin, kMin).empty());
  // A window ending past the last millisecond saturates instead of wrapping around.
  rows[std::numeric_limits<std::int64_t>::max() - 5] = {ArchiveRow{1, 2, 3}};
  const auto top = archived_levels(rows, std::numeric_limits<std::int64_t>::max() - 10, kMin);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].a.value, 2);
}

TEST(ArchivedLevels, PricesGoThroughNineDecimalsAndBadVolumesAddNothing) {
  ArchivedMinutes rows{{0,
                        {{100.0000000004, 1, 1},    // rounds to 100
                         {99.9999999996, 1, 1},     // rounds to 100 as well
                         {1e300, 1, 1},             // beyond the Decimal range
                         {-INFINITY, 1, 1},
                         {50, kNaN, 2},
                         {50, 1e12, 0.1234567891}}}};  // 1e12 does not fit; 0.123456789 does
  const auto levels = archived_levels(rows, 0, kMin);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].p.exact, Decimal{50'000'000'000});
  EXPECT_EQ(levels[0].a.exact, Decimal{0});
  EXPECT_EQ(levels[0].b.exact, Decimal{2'123'456'789});
  EXPECT_EQ(levels[1].p.exact, Decimal{100'000'000'000});
  EXPECT_EQ(levels[1].b.exact, Decimal{2'000'000'000});
}

// Levels from whole counts equal those of the same rows as floats, on the counts summed per row and
// on the rows the float path handles apart (negative, huge or unconvertible values, mixed heights).
TEST(ArchivedLevels, WholeCountsGiveTheFloatPathsLevels) {
  constexpr std::int64_t kBig = std::int64_t{1} << 40;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> volume(0, kBig - 1);
  std::vector<ArchiveMinuteRow> random_rows;
  for (std::int64_t m = 0; m < 240; ++m)
    for (std::int32_t r = 0; r < 24; ++r)
      if ((m + r) % 5 != 0) random_rows.push_back({m * kMin, volume(rng), volume(rng) % 1000, 6000 + r + (m % 7), 10});
  struct Case {
    const char* name;
    double tick;
    std::vector<ArchiveMinuteRow> rows;
  };
  const std::vector<Case> cases = {
      {"random counts below 2^40", 0.1, random_rows},
      {"the edge of 2^40", 0.1, {{0, kBig - 1, kBig - 2, 1, 10}, {kMin, kBig - 1, 0, 1, 10}, {kMin, kBig, 3, 2, 10}}},
      {"negative volumes", 0.1, {{0, 5, -3, 1, 10}, {kMin, kMax, 4, 1, 10}, {kMin, -2, 0, 1, 10}}},
      {"saturating sums", 0.5, {{0, kMax, kMax, -4, 1}, {kMin, kMax / 2, 1, -4, 1}, {2 * kMin, 7, 7, -4, 1}}},
      {"zero volumes and rows far apart", 0.1, {{0, 0, 0, -2'000'000'000, 10}, {0, 0, 0, 2'000'000'000, 10}}},
      {"two heights", 0.1, {{0, 1, 2, 30, 10}, {kMin, 3, 4, 10, 30}, {2 * kMin, 5, 6, 3, 100}}},
      {"rows that meet at one price", 1e-11, {{0, 1, 2, 0, 1}, {0, 3, 4, 1, 1}, {kMin, 5, 6, 7, 1}}},
      {"negative tick", -0.25, {{0, 1, 2, 1, 4}, {0, 3, 4, 2, 4}, {kMin, 5, 6, 1, 4}}},
      {"prices beyond the decimal range", 1e300, {{0, 1, 2, 0, 1}, {0, 3, 4, 5, 1}}},
  };
  auto exact = [](const std::vector<FpLevel>& levels) {
    std::vector<std::array<std::int64_t, 3>> out;
    for (const FpLevel& l : levels) out.push_back({l.p.exact->units, l.b.exact->units, l.a.exact->units});
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArchivedCells cells{c.rows, c.tick, {}};
    const ArchivedMinutes floats = cells.by_minute();
    for (std::int64_t span : {kMin, 4 * 60 * kMin, 1440 * kMin}) {
      for (std::int64_t start : {std::int64_t{0}, kMin, 60 * kMin}) {
        const auto whole = archived_levels(cells, start, span);
        const auto want = archived_levels(floats, start, span);
        ASSERT_EQ(exact(whole), exact(want)) << start << " " << span;
      }
    }
  }
}

// The price of a row is its nine-decimal text read back exactly; the conversion must agree with
// that text for every float, ties (k/1024: ...5 at the tenth decimal) and the range's edges
// included.
TEST(ArchivedLevels, PriceAgreesWithTheNineDecimalText) {
  auto by_text = [](double v) -> std::optional<Decimal> {
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 9);
    if (ec != std::errc()) return std::nullopt;
    auto d = parse_decimal_1e9(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    if (!d) return std::nullopt;
    return *d;
  };
  std::vector<double> values = {0.0, -0.0, 1e-10, 5e-10, 4.9999999999e-10, 1.5e-9, 9223372036.854775, 9223372036.854776,
                                9223372037.0, -9223372036.854775, 1e10, 5e-324, -5e-324, 100.05, 65000.1};
  for (int j = -4099; j <= 4099; j += 2) values.push_back(j / 1024.0);
  for (int j = 1; j < 2000; j += 2) values.push_back(j / 1048576.0 + 60000);
  // Archived volumes (whole 1e-8), counts and a half, their neighbours, and the 2^20 edge.
  for (int k = 0; k < 2000; ++k)
    for (double v : {k * 37 / 1e8, (k + 0.5) / 1e9, std::nextafter((k + 0.5) / 1e9, 1.0), 64999.5 + k * 1.0000000005})
      values.push_back(v);
  for (double v : {1048575.9999999995, 1048576.0000000005, 1048575.0000000005, std::nextafter(1048576.0, 0.0)})
    values.push_back(v);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-2e10, 2e10), narrow(-1, 1);
  for (int i = 0; i < 20000; ++i) values.push_back(i % 2 ? wide(rng) : narrow(rng) * std::pow(10.0, (i % 20) - 12));
  for (double v : values) {
    const auto levels = archived_levels({{0, {ArchiveRow{v, 0, 0}}}}, 0, kMin);
    const auto want = by_text(v);
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << v);
    ASSERT_EQ(levels.empty(), !want.has_value());
    if (want) {
      ASSERT_EQ(levels[0].p.exact, *want);
    }
  }
}

TEST(RetainRowsBefore, KeepsIntegerTimesBelowTheBound) {
  const std::int64_t b = kTen;
  FootprintDoc doc = doc_of(R"({"bars":[)" + live_bar(b - 60) + R"(,{"t":)" + secs(b) + R"(},{"t":)" + secs(b) +
                            R"(.5},{"t":)" + secs(b - 1) + R"(.5},{"x":1},3,{"t":18446744073709551615},{"t":-5}]})");
  retain_rows_before(doc.bars(), b);
  EXPECT_EQ(footprint_text(doc), R"({"bars":[)" + live_bar(b - 60) + R"(,{"t":-5}]})");
}

}  // namespace
}  // namespace qel::history
