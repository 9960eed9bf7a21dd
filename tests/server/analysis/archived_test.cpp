/*
 * Tests two passes over footprint answers. analyse_archived_bars adds imbalance marks and poc, val
 * and vah to archived bars that lack a poc, and remembers its results in a MarksMemo.
 * apply_imbalance_view re-marks already analysed bars under requested or configured imbalance
 * settings and records them in an "imbalance_view" member. Answers are written as JSON text, read
 * into a FootprintDoc and compared through footprint_text, so key order and number formatting are
 * checked exactly.
 */
#include "server/analysis/archived.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace qel {
namespace {

FootprintDoc doc_of(const std::string& text) {
  auto j = read_json(text);
  // An unreadable answer fails the test but still yields a document built from an empty Json, so
  // the test can go on.
  EXPECT_TRUE(j) << text;
  return FootprintDoc::from_json(j ? *j : Json());
}

// Rows 100..103 at a 1.0 step: 101, 102 and 103 are buy imbalances, stacked under stack 3.
const std::string kStackLevels =
    R"([{"p":100.0,"b":0.0,"a":0.0},{"p":101.0,"b":0.0,"a":1.0},{"p":102.0,"b":0.0,"a":1.0},{"p":103.0,"b":0.0,"a":1.0}])";

std::string archived_bar(std::int64_t t, const std::string& levels, const std::string& extra = "") {
  return R"({"t":)" + std::to_string(t) +
         R"(,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1,"volume":1.0,"delta":1.0,"levels":)" + levels +
         R"(,"archived":true)" + extra + "}";
}

// Passing a head of only "native_tick", as no_step does, removes the archive member and with it
// the row height.
std::string answer(const std::string& bars, const std::string& head = R"("native_tick":0.1,"display_tick":0.5,"archive":{"row_ticks":10},)") {
  return "{" + head + R"("bars":[)" + bars + "]}";
}

TEST(AnalyseArchivedBars, AnalysesOnceAndRemembers) {
  FootprintDoc doc = doc_of(answer(
      archived_bar(0, kStackLevels) + "," + archived_bar(60, kStackLevels) + "," +
      archived_bar(120, kStackLevels, R"(,"poc":5.0)") + "," +
      archived_bar(180, R"([{"p":100.0,"b":1e-10,"a":1.0}])") + "," + archived_bar(240, "[]") + "," +
      R"({"archived":true,"t":300,"levels":[{"p":100.0,"b":1.0,"a":0.0}]})"));
  MarksMemo memo;
  const auto counts = analyse_archived_bars(doc, memo);
  // Bar 120 already has a poc and is left alone. Bar 180, with a bid of 1e-10, is the unreadable
  // one, and its text stays as written. The one memo hit can only come from bar 60, whose levels
  // repeat bar 0's.
  EXPECT_EQ(counts.analysed, 3u);
  EXPECT_EQ(counts.memo_hits, 1u);
  EXPECT_EQ(counts.unreadable, 1u);
  const std::string text = footprint_text(doc);
  const std::string analysed =
      R"("levels":[{"p":100.0,"b":0.0,"a":0.0},{"p":101.0,"b":0.0,"a":1.0,"imb":"buy","stacked":true},)"
      R"({"p":102.0,"b":0.0,"a":1.0,"imb":"buy","stacked":true},{"p":103.0,"b":0.0,"a":1.0,"imb":"buy","stacked":true}],)"
      R"("archived":true,"poc":101.0,"val":101.0,"vah":103.0})";
  EXPECT_NE(text.find(R"({"t":0,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1,"volume":1.0,"delta":1.0,)" + analysed), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"t":60,)"), std::string::npos);
  EXPECT_NE(text.find(archived_bar(120, kStackLevels, R"(,"poc":5.0)")), std::string::npos);  // untouched
  EXPECT_NE(text.find(archived_bar(180, R"([{"p":100.0,"b":1e-10,"a":1.0}])")), std::string::npos);
  // Bar 300 has no OHLC members and a single row, so its poc, val and vah all fall on 100 and are
  // appended after its existing members.
  EXPECT_NE(text.find(R"({"archived":true,"t":300,"levels":[{"p":100.0,"b":1.0,"a":0.0}],"poc":100.0,"val":100.0,"vah":100.0})"),
            std::string::npos) << text;
  // A second answer with the same bar is a memo hit; a broken memo analyses and stores nothing.
  FootprintDoc again = doc_of(answer(archived_bar(0, kStackLevels)));
  EXPECT_EQ(analyse_archived_bars(again, memo).memo_hits, 1u);
  MarksMemo broken;
  broken.map().mark_broken();
  FootprintDoc third = doc_of(answer(archived_bar(0, kStackLevels) + "," + archived_bar(60, kStackLevels)));
  const auto c3 = analyse_archived_bars(third, broken);
  // Both identical bars are analysed afresh, where a working memo would have answered the second.
  EXPECT_EQ(c3.analysed, 2u);
  EXPECT_EQ(c3.memo_hits, 0u);
  // Without a readable archive row height nothing happens.
  FootprintDoc no_step = doc_of(answer(archived_bar(0, kStackLevels), R"("native_tick":0.1,)"));
  EXPECT_EQ(analyse_archived_bars(no_step, memo).analysed, 0u);
}

TEST(AnalyseArchivedBars, MemoIsEmptiedWhenFull) {
  MarksMemo memo;
  {
    auto lock = memo.map().lock();
    // kMarksMemoLimit null entries fill the memo to its limit. The braces end the lock before
    // analyse_archived_bars uses the memo.
    for (std::uint64_t k = 0; k < kMarksMemoLimit; ++k) (*lock)[k] = nullptr;
  }
  FootprintDoc doc = doc_of(answer(archived_bar(0, kStackLevels)));
  analyse_archived_bars(doc, memo);
  // A size of one after a single analysis means the full memo was cleared before the new result
  // was stored.
  EXPECT_EQ(memo.map().lock()->size(), 1u);
}

std::string live_bar(std::int64_t t, const std::string& levels) {
  return R"({"t":)" + std::to_string(t) +
         R"(,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1,"volume":1.0,"delta":1.0,"levels":)" + levels + R"(,"poc":101.0})";
}

TEST(ApplyImbalanceView, RemarksAnalysedBarsWithTheEffectiveSettings) {
  // Live rows at a 0.5 step, archived rows at the archive's 1.0 step.
  const std::string live_levels =
      R"([{"p":100.0,"b":0.0,"a":0.0},{"p":100.5,"b":0.0,"a":1.0,"imb":"buy"},{"p":101.0,"b":0.0,"a":1.0,"imb":"buy"}])";
  // Bar 60 is an analysed archived bar. Bar 120 has a poc but a bid of 1e-10 and is counted as
  // unreadable. Bar 180 has no poc.
  const std::string text = answer(live_bar(0, live_levels) + "," +
                                  archived_bar(60, kStackLevels, R"(,"poc":101.0)") + "," +
                                  archived_bar(120, R"([{"p":1.0,"b":1e-10,"a":0.0}])", R"(,"poc":1.0)") + "," +
                                  archived_bar(180, kStackLevels));
  struct Case {
    const char* name;
    ImbalanceRequest request;
    ImbalanceConfig config;
    std::string want_view;  // empty: no view
    bool stacked;           // the archived run is still stacked
  } cases[] = {
      {"built-in settings", {}, {}, "", false},
      {"stack 5 requested", {std::nullopt, std::nullopt, 5}, {},
       R"({"ratio_milli":3000,"min_volume":"0.5","stack":5,"from_config":["ratio_milli","min_volume"],"applied":true,"bars_reread":2,"bars_unreadable":1})",
       false},
      {"configured ratio", {}, {4000, kDefaultImbalanceMinVolume, 3},
       R"({"ratio_milli":4000,"min_volume":"0.5","stack":3,"from_config":["ratio_milli","min_volume","stack"],"applied":true,"bars_reread":2,"bars_unreadable":1})",
       true},
  };
  // With stack 5 the archived three-row run 101..103 is too short to stay stacked. The configured
  // ratio of 4000 keeps stack 3 and leaves the run stacked. Settings the request leaves out are
  // listed under from_config, and bars_reread 2 matches the live bar plus bar 60.
  for (const auto& c : cases) {
    FootprintDoc doc = doc_of(text);
    apply_imbalance_view(c.request, doc, c.config);
    const std::string out = footprint_text(doc);
    if (c.want_view.empty()) {
      // With neither a request nor a configured value, the document comes back byte for byte as
      // read, with no view member.
      EXPECT_EQ(out, footprint_text(doc_of(text))) << c.name;
      continue;
    }
    EXPECT_TRUE(out.ends_with(R"("imbalance_view":)" + c.want_view + "}")) << c.name << "\n" << out;
    // The live bar is marked at its own 0.5 step; its marks are set again, unstacked.
    EXPECT_NE(out.find(R"({"p":100.5,"b":0.0,"a":1.0,"imb":"buy"},{"p":101.0,"b":0.0,"a":1.0,"imb":"buy"}])"),
              std::string::npos) << c.name;
    EXPECT_EQ(out.find(R"("p":102.0,"b":0.0,"a":1.0,"imb":"buy","stacked":true)") != std::string::npos, c.stacked)
        << c.name << "\n" << out;
    // The archived bar without "poc" is not touched.
    EXPECT_NE(out.find(archived_bar(180, kStackLevels)), std::string::npos) << c.name;
  }
  // An empty head leaves no native_tick, so the view is recorded with applied false and nothing
  // reread, and the live rows keep their text.
  FootprintDoc no_tick = doc_of(answer(live_bar(0, live_levels), ""));
  apply_imbalance_view({std::nullopt, std::nullopt, 5}, no_tick, {});
  EXPECT_TRUE(footprint_text(no_tick).ends_with(
      R"("imbalance_view":{"ratio_milli":3000,"min_volume":"0.5","stack":5,"from_config":["ratio_milli","min_volume"],"applied":false,"bars_reread":0,"bars_unreadable":0}})"));
  EXPECT_NE(footprint_text(no_tick).find(live_levels), std::string::npos);
}

}  // namespace
}  // namespace qel
