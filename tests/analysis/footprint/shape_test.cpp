/*
 * Tests the footprint document shapers: capping the bar count, stripping levels from old bars,
 * keeping bars from a start time on, and deriving the archive's row height. Each test parses a
 * document from text with doc_of and checks it either through added members or through the whole
 * footprint_text output.
 */
#include "analysis/footprint/shape.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace qel {
namespace {

FootprintDoc doc_of(std::string_view text) {
  auto j = read_json(text);
  EXPECT_TRUE(j) << text;
  return FootprintDoc::from_json(j ? *j : Json());
}

// Builds one bar's JSON at time t. The levels array holds one level or is left empty.
std::string bar_json(std::int64_t t, bool with_levels = true) {
  return R"({"t":)" + std::to_string(t) +
         R"(,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1,"volume":1.0,"delta":0.0,"levels":[)" +
         (with_levels ? R"({"p":1.0,"b":0.5,"a":0.5})" : "") + "]}";
}

// Exactly 20000 bars adds no markers. With 20001, the oldest (t=0) is dropped: bars_dropped is 1,
// begins_at is 60 (the first kept bar's t) and bar_cap is 20000.
TEST(CapBars, KeepsTheNewestTwentyThousand) {
  for (std::size_t n : {20000u, 20001u}) {
    std::string text = R"({"bars":[)";
    for (std::size_t i = 0; i < n; ++i) text += (i ? "," : "") + bar_json(static_cast<std::int64_t>(i) * 60);
    text += "]}";
    FootprintDoc doc = doc_of(text);
    cap_bars(doc);
    ASSERT_EQ(doc.bars().size(), 20000u);
    if (n == 20000) {
      EXPECT_FALSE(doc.contains("bars_dropped"));
    } else {
      EXPECT_EQ(*doc.get("bars_dropped"), 1);
      EXPECT_EQ(*doc.get("begins_at"), 60);
      EXPECT_EQ(*doc.get("bar_cap"), 20000);
    }
  }
  std::string text = R"({"bars":[)" + bar_json(0);
  // Together with the readable bar these make 20001, so the readable bar is the one dropped.
  for (int i = 0; i < 20000; ++i) text += R"(,{"t":"x"})";
  FootprintDoc doc = doc_of(text + "]}");
  cap_bars(doc);
  EXPECT_EQ(*doc.get("begins_at"), 0);  // the first kept bar has no readable "t"
}

TEST(StripOldLevels, CutoffInWholeSecondsKeepsBarsAtIt) {
  const std::int64_t now_ms = 1'700'000'000'500;
  // Integer division drops the 500 ms, so the cutoff is a whole second.
  const std::int64_t cutoff = (now_ms - 7 * 86'400'000) / 1000;
  FootprintDoc doc = doc_of(R"({"bars":[)" + bar_json(cutoff) + "," + bar_json(cutoff - 1) + "," +
                            bar_json(cutoff - 2, false) + R"(,{"t":1.5,"levels":[1]},7]})");
  strip_old_levels(doc, 7, now_ms);
  // Only the bar at the cutoff keeps its level. The non-integer t=1.5 bar is emptied like an old
  // one, and the non-object 7 is left alone. bars_without_cells counts the two bars emptied here,
  // not cutoff-2, which was already empty.
  EXPECT_EQ(footprint_text(doc),
            R"({"bars":[)" + bar_json(cutoff) + "," + bar_json(cutoff - 1, false) + "," +
                bar_json(cutoff - 2, false) + R"(,{"t":1.5,"levels":[]},7],"footprint_days":7,"bars_without_cells":2})");
  FootprintDoc no_bars = doc_of(R"({"x":1})");
  strip_old_levels(no_bars, 7, now_ms);
  EXPECT_FALSE(no_bars.contains("footprint_days"));
  // A day count of 0 adds no footprint_days, even when bars exist.
  FootprintDoc zero = doc_of(R"({"bars":[]})");
  strip_old_levels(zero, 0, now_ms);
  EXPECT_FALSE(zero.contains("footprint_days"));
}

TEST(KeepBarsSince, KeepsIntegerTimesAtOrAfter) {
  FootprintDoc doc = doc_of(R"({"bars":[)" + bar_json(99) + "," + bar_json(100) +
                            R"(,{"t":100.5},{"t":101},"x"],"partial":false})");
  FootprintDoc out = keep_bars_since(std::move(doc), 100);
  // 99, 100.5 and "x" are dropped. Because bars were removed, "partial" turns true and "since"
  // records the start.
  EXPECT_EQ(footprint_text(out), R"({"bars":[)" + bar_json(100) + R"(,{"t":101}],"partial":true,"since":100})");
  // With no start time the document comes back as it was.
  FootprintDoc same = keep_bars_since(doc_of(R"({"bars":[{"t":1}]})"), std::nullopt);
  EXPECT_EQ(footprint_text(same), R"({"bars":[{"t":1}]})");
  // A "bars" that is not an array is left untouched.
  EXPECT_EQ(footprint_text(keep_bars_since(doc_of(R"({"bars":3})"), 5)), R"({"bars":3})");
}

// 0.1 × 10 rows gives 1.0, that is 1'000'000'000 units. A zero, negative, fractional-typed or
// missing row_ticks gives nothing, as does a string tick. 92233720368547758 × 100'000'000 units is
// far past int64, so it is refused.
TEST(ArchiveRowHeight, RowTicksTimesNativeTick) {
  struct Case {
    const char* doc;
    std::optional<std::int64_t> want;
  } cases[] = {
      {R"({"native_tick":0.1,"archive":{"row_ticks":10}})", 1'000'000'000},
      {R"({"native_tick":0.1,"archive":{"row_ticks":0}})", std::nullopt},
      {R"({"native_tick":0.1})", std::nullopt},
      {R"({"native_tick":0.1,"archive":{"row_ticks":-1}})", std::nullopt},
      {R"({"native_tick":0.1,"archive":{"row_ticks":1.0}})", std::nullopt},
      {R"({"native_tick":"0.1","archive":{"row_ticks":10}})", std::nullopt},
      {R"({"native_tick":0.1,"archive":{"row_ticks":92233720368547758}})", std::nullopt},  // overflow
  };
  for (const auto& c : cases) {
    auto got = archive_row_height(doc_of(c.doc));
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->units) : std::nullopt, c.want) << c.doc;
  }
}

}  // namespace
}  // namespace qel
