/*
 * Checks trade_review_reasons, which decides whether order flow has turned against an open
 * position and which confluences support that, and also checks timeframe_minutes. Each test builds
 * a FlowReviewInput, usually through counted so that a set of counted kinds is present. It then
 * adds Lightning readings, divergences or signals and compares three results: the turned flag, the
 * turn sentence and the confluence set.
 */
#include "analysis/auto_risk/review.h"

#include <gtest/gtest.h>

namespace qel::auto_risk {
namespace {

// Engages counted_kinds even when kinds is empty. An absent set makes every input count for
// nothing, as the first test expects.
FlowReviewInput counted(std::initializer_list<const char*> kinds, std::int64_t now = 100'000'000) {
  FlowReviewInput in;
  in.counted_kinds.emplace();
  for (const char* k : kinds) in.counted_kinds->insert(k);
  in.now_ms = now;
  return in;
}

TEST(TakeProfitReview, WithoutCountedKindsNothingCounts) {
  FlowReviewInput in;
  in.divergences.push_back({"cvd_divergence.regular_time_based", "bear", "5m", 0});
  const FlowReview r = trade_review_reasons(PositionSide::Long, Strictness::Aggressive, in);
  EXPECT_EQ(r.turn, "The Edge Identifier could not be read, so no confluence counts.");
  EXPECT_FALSE(r.turned);
  EXPECT_TRUE(r.confluences.empty());
}

TEST(TakeProfitReview, LightningTurnsStrictlyAboveTheThreshold) {
  FlowReviewInput in = counted({});
  in.lightning = LightningReading{-0.15, std::nullopt};
  // At -0.15 a long under Standard stays open because the reading must pass the threshold, not
  // just meet it. The sentence also notes that no divergence is fresh.
  FlowReview at = trade_review_reasons(PositionSide::Long, Strictness::Standard, in);
  EXPECT_FALSE(at.turned);
  EXPECT_EQ(at.turn, "Lightning reads -0.15 and there is no fresh CVD divergence against the trade.");
  // At -0.20 with a second value present, the position turns and the second value adds the
  // liquidation event confluence.
  in.lightning = LightningReading{-0.2, -1.0};
  FlowReview over = trade_review_reasons(PositionSide::Long, Strictness::Standard, in);
  EXPECT_TRUE(over.turned);
  EXPECT_EQ(over.turn, "Lightning reads -0.20 against the trade.");
  EXPECT_EQ(over.confluences, std::set<std::string>{"liquidation event"});
  // The same reading is with a short's trade.
  EXPECT_FALSE(trade_review_reasons(PositionSide::Short, Strictness::Standard, in).turned);
}

TEST(TakeProfitReview, DivergencesCountByBiasKindTimeframeAndAge) {
  const std::int64_t now = 100'000'000;
  struct Row {
    RecentDivergence d;
    Strictness strictness;
    bool counts;
  };
  const char* cvd = "cvd_divergence.regular_time_based";
  // Each row is tested alone against a long, where a bearish divergence is against the trade. It
  // counts only if its kind is in the counted set, its timeframe is allowed at that strictness,
  // and it is at most three bars of its timeframe old. So exactly 15 minutes counts on 5m, and 1
  // ms more does not.
  const Row rows[] = {
      {{cvd, "bear", "5m", now - 15 * 60'000}, Strictness::Standard, true},       // three bars old
      {{cvd, "bear", "5m", now - 15 * 60'000 - 1}, Strictness::Standard, false},  // one ms later
      {{cvd, "bull", "5m", now}, Strictness::Standard, false},                    // with the trade
      {{"rsi_divergence.hidden", "bear", "5m", now}, Strictness::Standard, false},  // not counted
      {{cvd, "bear", "1m", now}, Strictness::Aggressive, true},
      {{cvd, "bear", "1m", now}, Strictness::Standard, false},
      {{cvd, "bear", "15m", now}, Strictness::Lenient, false},
      {{cvd, "bear", "30m", now}, Strictness::Lenient, true},
      {{cvd, "bear", "2m", now}, Strictness::Aggressive, false},
  };
  // Allowed timeframes shift with strictness: 1m counts under Aggressive but not Standard, Lenient
  // drops 15m and keeps 30m, and 2m never counts.
  for (const Row& row : rows) {
    FlowReviewInput in = counted({cvd, "cvd_divergence.hidden_time_based"}, now);
    in.divergences.push_back(row.d);
    const FlowReview r = trade_review_reasons(PositionSide::Long, row.strictness, in);
    EXPECT_EQ(r.turned, row.counts) << row.d.timeframe << " " << row.d.at_ms;
    if (row.counts) {
      EXPECT_EQ(r.turn, "There is a bearish CVD divergence on the " + row.d.timeframe + " chart.");
    }
  }
  // Regular and hidden CVD divergences both map to the single confluence cvd_divergence. Each
  // still adds its own clause to the turn sentence, and the clauses are joined by "and".
  FlowReviewInput two = counted({cvd, "cvd_divergence.hidden_time_based"}, now);
  two.divergences.push_back({cvd, "bull", "5m", now});
  two.divergences.push_back({"cvd_divergence.hidden_time_based", "bull", "1h", now});
  const FlowReview r = trade_review_reasons(PositionSide::Short, Strictness::Standard, two);
  EXPECT_EQ(r.confluences, std::set<std::string>{"cvd_divergence"});
  EXPECT_EQ(r.turn,
            "There is a bullish CVD divergence on the 5m chart and there is a bullish CVD divergence on the 1h chart.");
}

TEST(TakeProfitReview, SignalsCountWithoutTurning) {
  FlowReviewInput in = counted({"absorption.ask", "sweep"});
  // Signals add confluences but never turn the review. The unbiased absorption.ask counts as
  // absorption, the bullish sweep sides with the long, and other is not a counted kind.
  in.signals = {{"absorption.ask", std::nullopt}, {"sweep", "bull"}, {"other", "bear"}};
  const FlowReview r = trade_review_reasons(PositionSide::Long, Strictness::Standard, in);
  EXPECT_FALSE(r.turned);
  EXPECT_EQ(r.confluences, std::set<std::string>{"absorption"});
}

// Sub-minute timeframes read as 0 minutes and hours convert to minutes, while 2m and 1d are
// expected to give no value.
TEST(TakeProfitReview, TimeframeMinutes) {
  EXPECT_EQ(timeframe_minutes("30s"), 0u);
  EXPECT_EQ(timeframe_minutes("90m"), 90u);
  EXPECT_EQ(timeframe_minutes("4h"), 240u);
  EXPECT_FALSE(timeframe_minutes("2m"));
  EXPECT_FALSE(timeframe_minutes("1d"));
}

}  // namespace
}  // namespace qel::auto_risk
