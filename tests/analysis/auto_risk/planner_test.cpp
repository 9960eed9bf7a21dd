/*
 * Drives plan_stop_systems and its checking helpers through fixed scenarios and compares states,
 * proposals and the exact sentences shown to users. Each test builds a context from the fixture's
 * position, a resting stop and optional bars keyed by timeframe. It enables only the systems under
 * test and passes a LastActionRecord that carries the take-profit latch between calls. The result
 * holds one status per system in a fixed order, at most one stop plan and one close plan, and an
 * updated record that the next call must receive for the latch to persist. Lower-level tests pin
 * the swing, single-print, smart-stop, liquidation and requested-stop rules and the text
 * formatting helpers directly.
 */
#include "analysis/auto_risk/planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "analysis/auto_risk/texts.h"
#include "fixture.h"

namespace qel::auto_risk {
namespace {

using namespace test;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 5m series with a higher swing low after entry: lows 100200 (bar 2), then 100250 (bar 6).
std::vector<BarRow> higher_low_bars(std::int64_t t0) {
  // All highs are 101000, so only the lows vary. Bar 2's low of 100200 and bar 6's low of 100250
  // each have two higher lows on either side.
  return bars_from(t0, {{101000, 100400},
                        {101000, 100300},
                        {101000, 100200},
                        {101000, 100300},
                        {101000, 100400},
                        {101000, 100350},
                        {101000, 100250},
                        {101000, 100350},
                        {101000, 100400}});
}

// Turns on all four systems and leaves every other setting at its default.
AutoRiskSettings all_on() {
  AutoRiskSettings s;
  s.stop_to_entry.on = s.trailing.on = s.smart.on = s.take_profit.on = true;
  return s;
}

TEST(Planner, EverySystemOffGivesFourOffStatusesAndNoPlans) {
  // Default settings have every system off. The empty record starts unlatched.
  const PlanResult r = plan_stop_systems(context(long_position(), stop_at(99000)), AutoRiskSettings{}, {});
  ASSERT_EQ(r.systems.size(), 4u);
  // The statuses come back in this order, so the test indexes them directly.
  const char* keys[] = {"stop_to_entry", "trailing", "smart", "take_profit"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.systems[i].system, keys[i]);
    EXPECT_EQ(r.systems[i].state, "off");
    EXPECT_EQ(r.systems[i].detail, "This system is off.");
  }
  EXPECT_FALSE(r.stop_plan);
  EXPECT_FALSE(r.close_plan);
}

TEST(Planner, PrerequisitesOfTheRestingOrderHoldEverySystemThatIsOn) {
  struct Row {
    RestingStop resting;
    const char* state;
    const char* detail;
  };
  // The fields are kind, stop and the read error. The blocked text quotes the read error in
  // parentheses.
  RestingStop unreadable{RestingStop::Kind::Unreadable, 0, "timeout"};
  RestingStop none{RestingStop::Kind::None, 0, ""};
  RestingStop tp_only{RestingStop::Kind::TakeProfitOnly, 0, ""};
  const Row rows[] = {
      {unreadable, "blocked", "The stop on the venue could not be read (timeout)."},
      {none, "needs_stop",
       "There is no stop resting on the venue for this position. Set a stop in the Terminal or on the exchange and "
       "this system will start."},
      {tp_only, "needs_stop",
       "The venue holds a take-profit order for this position but no stop. Set a stop and this system will start."},
  };
  // The latch is set going in, and each prerequisite failure must clear it. An unreadable or
  // missing stop therefore resets take-profit.
  for (const Row& row : rows) {
    LastActionRecord latched;
    latched.tp_latched = true;
    const PlanResult r = plan_stop_systems(context(long_position(), row.resting), all_on(), latched);
    for (const SystemStatus& s : r.systems) {
      EXPECT_EQ(s.state, row.state) << s.system;
      EXPECT_EQ(s.detail, row.detail) << s.system;
      EXPECT_FALSE(s.proposal);
    }
    EXPECT_FALSE(r.stop_plan);
    EXPECT_FALSE(r.record.tp_latched);
  }
}

TEST(Planner, AProposalMustBeatTheRestingStopByTheMargin) {
  AutoRiskSettings s;
  s.trailing.on = true;
  // The default 0.5% trailing distance from mark 101000 gives 100495, up to float rounding. That
  // rounding is why the reason text below shows the resting stop as 100494.9.
  const double p = 101000 * (1 - 0.5 / 100);
  // 0.05 above the resting stop is not tighter; 0.1 is.
  PlanResult loose = plan_stop_systems(context(long_position(), stop_at(p - 0.05)), s, {});
  EXPECT_EQ(status_of(loose, "trailing").state, "watching");
  EXPECT_NE(status_of(loose, "trailing").detail.find(". This is not tighter than the resting stop at "), std::string::npos);
  EXPECT_FALSE(loose.stop_plan);

  PlanResult tight = plan_stop_systems(context(long_position(), stop_at(p - 0.1)), s, {});
  EXPECT_EQ(status_of(tight, "trailing").state, "proposing");
  ASSERT_TRUE(tight.stop_plan);
  EXPECT_EQ(tight.stop_plan->system, "trailing");
  // Exact equality holds because the plan carries the same double the test computed.
  EXPECT_EQ(tight.stop_plan->price, p);
  EXPECT_EQ(tight.stop_plan->reasons.at(0), "The trailing stop is kept 0.50% from the mark price of 101000.0.");
  EXPECT_EQ(tight.stop_plan->reasons.at(1),
            "The resting stop is at 100494.9. The trailing stop gave the tightest proposal that passes every check.");

  // A short needs the proposal below the resting stop.
  const double q = 99000 * (1 + 0.5 / 100);
  EXPECT_FALSE(plan_stop_systems(context(short_position(), stop_at(q + 0.05)), s, {}).stop_plan);
  EXPECT_TRUE(plan_stop_systems(context(short_position(), stop_at(q + 0.1)), s, {}).stop_plan);
}

TEST(Planner, AnEarlierSystemKeepsTheLeadWithinTheMargin) {
  AutoRiskSettings s;
  s.stop_to_entry.on = true;
  s.trailing.on = true;
  auto pos = long_position();
  auto bars = std::map<std::string, std::vector<BarRow>>{{"5m", higher_low_bars(pos.updated_ms)}};
  struct Row {
    double trailing_stop;
    const char* winner;
  };
  // Stop-to-entry proposes 100000. A trailing stop only 0.05 higher loses to it, while one 0.2
  // higher wins, so the earlier system keeps the lead unless a later one is tighter by more than
  // the margin.
  for (const Row row : {Row{100000.05, "stop_to_entry"}, Row{100000.2, "trailing"}}) {
    // The distance is chosen so the trailing stop lands on the row's price. For example, (1 -
    // 100000.05 / 101000) * 100 is about 0.99005.
    s.trailing.distance_pct = (1 - row.trailing_stop / 101000) * 100;
    const PlanResult r = plan_stop_systems(context(pos, stop_at(99000), bars), s, {});
    ASSERT_TRUE(r.stop_plan) << row.winner;
    EXPECT_EQ(r.stop_plan->system, row.winner);
    const std::string& winner_sentence = r.stop_plan->reasons.at(1);
    EXPECT_NE(winner_sentence.find("The other proposals were the "), std::string::npos) << winner_sentence;
  }
  // Reruns with the last row's distance, where trailing won. It shows that stop-to-entry's own
  // status still describes its swing.
  const PlanResult r = plan_stop_systems(context(pos, stop_at(99000), bars), s, {});
  EXPECT_EQ(status_of(r, "stop_to_entry").detail,
            "On the 5m chart, a confirmed swing low at 100250.0 after entry made a higher low than the swing low "
            "before it at 100200.0. The proposed stop is 100000.0.");
}

TEST(Planner, ARefusedProposalIsStillListedAmongTheOthers) {
  AutoRiskSettings s;
  s.stop_to_entry.on = true;
  s.trailing.on = true;
  s.trailing.distance_pct = 0.01;  // 100989.9: 10.1 below the mark, inside its 0.02 % band
  auto pos = long_position();
  auto bars = std::map<std::string, std::vector<BarRow>>{{"5m", higher_low_bars(pos.updated_ms)}};
  const PlanResult r = plan_stop_systems(context(pos, stop_at(99000), bars), s, {});
  ASSERT_TRUE(r.stop_plan);
  EXPECT_EQ(r.stop_plan->system, "stop_to_entry");
  // A proposal refused by the mark band leaves its system watching, yet the winner's reason still
  // lists it.
  EXPECT_EQ(status_of(r, "trailing").state, "watching");
  EXPECT_NE(status_of(r, "trailing").detail.find("That stop is at or through the price of 101000.0, so it is not sent."),
            std::string::npos);
  EXPECT_EQ(r.stop_plan->reasons.at(1),
            "The resting stop is at 99000.0. The stop-to-entry system gave the tightest proposal that passes every "
            "check. The other proposals were the trailing stop at 100989.9.");
  EXPECT_EQ(r.stop_plan->reasons.at(0),
            "On the 5m chart, a confirmed swing low at 100250.0 after entry made a higher low than the swing low "
            "before it at 100200.0. The stop moves to entry.");
}

TEST(Planner, StopToEntryStatesAndItsTarget) {
  AutoRiskSettings s;
  s.stop_to_entry.on = true;
  auto pos = long_position();
  // No bars: watching, and the target shows as the proposal without entering the checks.
  PlanResult watching = plan_stop_systems(context(pos, stop_at(99000)), s, {});
  EXPECT_EQ(status_of(watching, "stop_to_entry").state, "watching");
  EXPECT_EQ(status_of(watching, "stop_to_entry").detail,
            "Watching the 5m closes for a confirmed higher low or higher high since entry. 0 closed bars have been read.");
  // The target is exactly entry because fees are zero.
  EXPECT_EQ(status_of(watching, "stop_to_entry").proposal, 100000.0);
  EXPECT_FALSE(watching.stop_plan);
  // The stop already at entry: done.
  PlanResult done = plan_stop_systems(context(pos, stop_at(100000)), s, {});
  EXPECT_EQ(status_of(done, "stop_to_entry").state, "done");
  EXPECT_EQ(status_of(done, "stop_to_entry").detail,
            "The stop is already at or past entry (100000.0). There is nothing more to do.");
  // Fees move the target beyond entry, and name themselves in the reason.
  s.fees_pct = 0.1;
  auto bars = std::map<std::string, std::vector<BarRow>>{{"5m", higher_low_bars(pos.updated_ms)}};
  // With 0.1% fees the target is 100000 * 1.001 = 100100, above the resting stop at entry, so a
  // plan appears.
  PlanResult fees = plan_stop_systems(context(pos, stop_at(100000), bars), s, {});
  ASSERT_TRUE(fees.stop_plan);
  EXPECT_DOUBLE_EQ(fees.stop_plan->price, 100100);
  EXPECT_NE(fees.stop_plan->reasons[0].find("The stop moves to entry plus 0.10% fees."), std::string::npos);
  // A swing from before the entry does not count.
  pos.updated_ms += 7 * 60'000;
  PlanResult early = plan_stop_systems(context(pos, stop_at(99000), bars), s, {});
  EXPECT_EQ(status_of(early, "stop_to_entry").state, "watching");
}

TEST(Planner, WaitingForTheMinimumMove) {
  AutoRiskSettings s;
  s.trailing.on = true;
  // Mark 101000 against entry 100000 is +1.00%, short of the 2% required.
  s.trailing.min_move_pct = 2;
  const PlanResult r = plan_stop_systems(context(long_position(), stop_at(99000)), s, {});
  EXPECT_EQ(status_of(r, "trailing").state, "waiting");
  EXPECT_EQ(status_of(r, "trailing").detail,
            "Waiting for price to move 2.00% in the trade's favour. Price is +1.00% from entry.");
}

TEST(Planner, TriggerLastWithoutALastPriceMeasuresFromTheMarkButSaysLast) {
  AutoRiskSettings s;
  s.trailing.on = true;
  s.trigger = StopTrigger::Last;
  // With no last price the trigger falls back to the mark of 101000, while the text still names
  // the last price.
  const PlanResult r = plan_stop_systems(context(long_position(), stop_at(99000)), s, {});
  EXPECT_EQ(status_of(r, "trailing").detail, "A stop 0.50% from the last price of 101000.0 sits at 100495.0.");
}

TEST(Planner, AStaleLastPriceIsCheckedAgainstTheMarkToo) {
  AutoRiskSettings s;
  s.trailing.on = true;
  s.trigger = StopTrigger::Last;
  PlanContext c = context(long_position(), stop_at(99000));
  c.last_price = 102000;  // ten minutes old; the mark is 101000
  const PlanResult r = plan_stop_systems(c, s, {});
  EXPECT_FALSE(r.stop_plan);
  // The stop of 101490, taken from the last price of 102000, sits above the mark of 101000. The
  // mark check refuses it even though it is below the last price.
  EXPECT_EQ(status_of(r, "trailing").state, "watching");
  EXPECT_EQ(status_of(r, "trailing").detail,
            "A stop 0.50% from the last price of 102000.0 sits at 101490.0. That stop is at or through the price of "
            "101000.0, so it is not sent.");
  // A last price close to the mark passes both.
  c.last_price = 101010;
  EXPECT_TRUE(plan_stop_systems(c, s, {}).stop_plan);
}

TEST(Planner, LiquidationChecks) {
  AutoRiskSettings s;
  s.trailing.on = true;
  struct Row {
    std::optional<double> liquidation;
    double limit;
    const char* text;
  };
  // Missing, NaN and infinite liquidation prices all read as unpublished and block the system. The
  // limit appears in the text as a whole percentage.
  const Row rows[] = {
      {std::nullopt, 0.7,
       "The venue published no liquidation price, so the 70% limit on the distance to liquidation cannot be checked."},
      {kNaN, 0.5,
       "The venue published no liquidation price, so the 50% limit on the distance to liquidation cannot be checked."},
      {std::numeric_limits<double>::infinity(), 0.7,
       "The venue published no liquidation price, so the 70% limit on the distance to liquidation cannot be checked."},
  };
  for (const Row& row : rows) {
    PlanPosition pos = long_position();
    pos.liquidation = row.liquidation;
    PlanContext c = context(pos, stop_at(99000));
    c.liquidation_limit = row.limit;
    const PlanResult r = plan_stop_systems(c, s, {});
    const std::string expect = "A stop 0.50% from the mark price of 101000.0 sits at 100495.0. " + std::string(row.text);
    EXPECT_EQ(status_of(r, "trailing").state, "blocked");
    EXPECT_EQ(status_of(r, "trailing").detail, expect);
    EXPECT_FALSE(r.stop_plan);
  }
  // The furthest stop is entry - limit * (entry - liquidation) = 100000 - 0.7 * 10000 = 93000. A
  // stop exactly there passes; one 0.1 beyond it is refused.
  const PlanPosition pos = long_position();  // entry 100000, liquidation 90000: F = 93000
  EXPECT_FALSE(check_liquidation_distance(pos, 0.7, 93000));
  EXPECT_EQ(check_liquidation_distance(pos, 0.7, 92999.9).value_or(""),
            "A stop at 92999.9 is further than 70% of the way to the liquidation price of 90000.0. The furthest "
            "allowed stop is 93000.0.");
  // A NaN limit or a NaN entry produces a refusal rather than a pass.
  EXPECT_TRUE(check_liquidation_distance(pos, kNaN, 99000));
  PlanPosition nan_entry = pos;
  nan_entry.entry = kNaN;
  EXPECT_TRUE(check_liquidation_distance(nan_entry, 0.7, 99000));
}

TEST(Planner, RequestedStopChecks) {
  const PlanPosition pos = long_position();  // mark 101000: the band ends at 100979.8
  struct Row {
    double price;
    const char* refusal;  // empty: passes
  };
  // The band is 0.02% of the mark: 101000 - 20.2 = 100979.8. That price itself is refused, while
  // 100979.7 passes. Zero, negative and non-finite stops get the invalid-price text. 92000 clears
  // the band but lies beyond 93000.
  const Row rows[] = {
      {102000, "A stop on a long position must sit below the mark price of 101000.0."},
      {100979.8, "A stop on a long position must sit below the mark price of 101000.0."},
      {100979.7, ""},
      {95000, ""},
      {0, "The stop 0 is not a valid price."},
      {-5, "The stop -5 is not a valid price."},
      {kNaN, "The stop NaN is not a valid price."},
      {std::numeric_limits<double>::infinity(), "The stop inf is not a valid price."},
      {92000,
       "A stop at 92000.0 is further than 70% of the way to the liquidation price of 90000.0. The furthest allowed "
       "stop is 93000.0."},
  };
  // value_or("") turns a pass into the empty refusal, so each row compares one string.
  for (const Row& row : rows) EXPECT_EQ(check_requested_stop(pos, 0.7, row.price).value_or(""), row.refusal) << row.price;
  EXPECT_EQ(check_requested_stop(short_position(), 0.7, 98000).value_or(""),
            "A stop on a short position must sit above the mark price of 99000.0.");
  PlanPosition nan_mark = pos;
  nan_mark.mark = kNaN;
  // A NaN mark refuses a stop that passes when the mark is normal.
  EXPECT_TRUE(check_requested_stop(nan_mark, 0.7, 95000));
}

TEST(Planner, SmartStopNeedsSinglePrintsAndARowHeight) {
  AutoRiskSettings s;
  s.smart.on = true;
  auto pos = long_position();
  auto bars = std::map<std::string, std::vector<BarRow>>{{"30m", higher_low_bars(pos.updated_ms)}};
  PlanContext c = context(pos, stop_at(99000), bars);
  // Zero row height yields no single prints, so the smart stop keeps watching on the 30m series.
  c.row_height = 0;
  PlanResult none = plan_stop_systems(c, s, {});
  EXPECT_EQ(status_of(none, "smart").state, "watching");
  EXPECT_EQ(status_of(none, "smart").detail,
            "In standard mode, there is no confirmed good low with 2 or more single prints on the 30m chart yet. 9 "
            "closed bars have been read.");
  c.row_height = 1;
  PlanResult found = plan_stop_systems(c, s, {});
  EXPECT_EQ(status_of(found, "smart").detail,
            "In standard mode, the good low at 100200.0 has 50 single prints. The 0.95 fib of the leg from it to "
            "101000.0 puts the stop at 100240.0.");
  ASSERT_TRUE(found.stop_plan);
  EXPECT_DOUBLE_EQ(found.stop_plan->price, 100240);
}

TEST(Planner, SwingsAndSinglePrints) {
  const auto bars = higher_low_bars(0);
  PlanPosition pos = long_position();
  pos.updated_ms = 0;
  EXPECT_TRUE(find_confirmed_swing(pos, bars));
  // With only four bars, the pivot at bar 2 has just one later bar, too few to confirm it.
  EXPECT_FALSE(find_confirmed_swing(pos, std::vector<BarRow>(bars.begin(), bars.begin() + 4)));
  // A short needs a lower low or a lower high.
  PlanPosition short_pos = short_position();
  short_pos.updated_ms = 0;
  // The same bars form higher lows, which do not count for a short.
  EXPECT_FALSE(find_confirmed_swing(short_pos, bars));

  // The pivot bar spans 100..105; the others start at 103: three free rows from the low.
  const auto prints = bars_from(0, {{110, 103}, {110, 103}, {105, 100}, {110, 103}, {110, 103}});
  // With pivot bar 2 and row height 1, the rows from 100 up to the other bars' low of 103 count as
  // three. The other side finds none, because the pivot high of 105 is below the others' 110.
  // Index 9 and a NaN height each give zero.
  EXPECT_EQ(count_single_prints(prints, 2, true, 1.0), 3u);
  EXPECT_EQ(count_single_prints(prints, 2, false, 1.0), 0u);
  EXPECT_EQ(count_single_prints(prints, 9, true, 1.0), 0u);
  EXPECT_EQ(count_single_prints(prints, 2, true, kNaN), 0u);

  const auto smart = find_smart_stop(PositionSide::Long, bars, 1.0, 0.95);
  ASSERT_TRUE(smart);
  EXPECT_EQ(smart->kind, "low");
  EXPECT_EQ(smart->pivot, 100200);
  EXPECT_EQ(smart->single_prints, 50u);
  EXPECT_EQ(smart->leg_end, 101000);
  EXPECT_DOUBLE_EQ(smart->stop, 100240);
  // A NaN fib yields no smart stop.
  EXPECT_FALSE(find_smart_stop(PositionSide::Long, bars, 1.0, kNaN));
}

// One counted bearish CVD divergence on the 5m chart, one second before now, turns the flow
// against a long.
FlowReviewInput turned_flow(std::int64_t now) {
  FlowReviewInput in;
  in.counted_kinds.emplace();
  in.counted_kinds->insert("cvd_divergence.regular_time_based");
  in.divergences.push_back(RecentDivergence{"cvd_divergence.regular_time_based", "bear", "5m", now - 1000});
  return in;
}

TEST(Planner, TakeProfitFiresOnceThenLatchesUntilTheTurnClears) {
  AutoRiskSettings s;
  s.take_profit.on = true;
  // Aggressive mode needs one confluence, so the single divergence is enough. Standard mode needs
  // two, as the next test shows.
  s.take_profit.strictness = Strictness::Aggressive;
  PlanContext c = context(long_position(), stop_at(99000));
  c.review = turned_flow(c.now_ms);

  // A fresh record fires at once.
  PlanResult first = plan_stop_systems(c, s, {});
  ASSERT_TRUE(first.close_plan);
  // 10% comes from the default share in the take-profit settings.
  EXPECT_EQ(first.close_plan->share, 0.1);
  EXPECT_EQ(status_of(first, "take_profit").state, "proposing");
  EXPECT_EQ(status_of(first, "take_profit").detail,
            "The flow turned against the trade. There is a bearish CVD divergence on the 5m chart. 1 confluence "
            "counted in aggressive mode (cvd_divergence). The system is closing 10% of the position.");
  EXPECT_EQ(first.close_plan->reasons,
            (std::vector<std::string>{
                "The orderflow turned against the long position. There is a bearish CVD divergence on the 5m chart.",
                "1 confluence stood behind the turn (cvd_divergence). Aggressive mode needs 1.",
                "The system closes 10% of the position at market because that is the share set in the take-profit "
                "settings."}));
  // The returned record must be passed to the next call, or the latch is lost.
  EXPECT_TRUE(first.record.tp_latched);
  EXPECT_EQ(first.record.tp_fired_at_ms, c.now_ms);

  // Still qualifying: done, no close.
  c.now_ms += 5000;
  c.review = turned_flow(c.now_ms);
  // Passing first.record keeps the latch. The same turn is then reported done without a second
  // close.
  PlanResult latched = plan_stop_systems(c, s, first.record);
  EXPECT_FALSE(latched.close_plan);
  EXPECT_EQ(status_of(latched, "take_profit").state, "done");
  EXPECT_EQ(status_of(latched, "take_profit").detail,
            "The take-profit fired in aggressive mode. It waits for the turn to clear before it can fire again.");

  // The turn clears: unlatched.
  c.review = FlowReviewInput{};
  // An emplaced but empty counted set with no divergences reads as a cleared turn and drops the
  // latch. Leaving counted_kinds unset is the unread case instead.
  c.review.counted_kinds.emplace();
  PlanResult cleared = plan_stop_systems(c, s, latched.record);
  EXPECT_FALSE(cleared.record.tp_latched);
  EXPECT_EQ(status_of(cleared, "take_profit").detail,
            "The flow has not turned against the trade. Lightning cannot be read and there is no fresh CVD divergence "
            "against the trade. No confluence counts against the trade in aggressive mode.");

  // Qualifying again within a minute of the fire: done; at a minute: fires.
  const std::int64_t fired = first.record.tp_fired_at_ms;
  // A refire needs a full minute since tp_fired_at_ms, even after the latch has cleared. At 59,999
  // ms it stays done; at 60,000 it fires.
  for (const auto& [at, fires] : {std::pair<std::int64_t, bool>{fired + 59'999, false}, {fired + 60'000, true}}) {
    c.now_ms = at;
    c.review = turned_flow(at);
    PlanResult again = plan_stop_systems(c, s, cleared.record);
    EXPECT_EQ(again.close_plan.has_value(), fires) << at;
    EXPECT_EQ(status_of(again, "take_profit").state, fires ? "proposing" : "done");
  }

  // Off keeps the latch; waiting clears it.
  s.take_profit.on = false;
  EXPECT_TRUE(plan_stop_systems(c, s, first.record).record.tp_latched);
  s.take_profit.on = true;
  s.take_profit.min_move_pct = 5;
  EXPECT_FALSE(plan_stop_systems(c, s, first.record).record.tp_latched);
}

TEST(Planner, TakeProfitWithTooFewConfluences) {
  AutoRiskSettings s;
  s.take_profit.on = true;  // standard: two needed
  PlanContext c = context(long_position(), stop_at(99000));
  c.review = turned_flow(c.now_ms);
  const PlanResult r = plan_stop_systems(c, s, {});
  EXPECT_FALSE(r.close_plan);
  EXPECT_EQ(status_of(r, "take_profit").detail,
            "The flow has turned against the trade. There is a bearish CVD divergence on the 5m chart. Only 1 of 2 "
            "required confluences count in standard mode (cvd_divergence).");
  // A default review leaves counted_kinds unset, the unread case, so no confluence counts.
  c.review = FlowReviewInput{};
  const PlanResult unread = plan_stop_systems(c, s, {});
  EXPECT_EQ(status_of(unread, "take_profit").detail,
            "The flow has not turned against the trade. The Edge Identifier could not be read, so no confluence "
            "counts. No confluence counts against the trade in standard mode.");
}

TEST(PlannerTexts, NounsNamesAndNumbers) {
  // The singular is chosen only for exactly one. Zero takes the plural.
  EXPECT_EQ(count_with_noun(1, "closed bar has", "closed bars have"), "1 closed bar has");
  EXPECT_EQ(count_with_noun(0, "closed bar has", "closed bars have"), "0 closed bars have");
  EXPECT_EQ(count_with_noun(11, "closed bar has", "closed bars have"), "11 closed bars have");
  EXPECT_EQ(system_display_name("smart"), "smart stop");
  EXPECT_EQ(system_display_name("other"), "other");
  // Halves round to the even neighbour: 12.5 gives 12 and 13.5 gives 14.
  EXPECT_EQ(whole0(12.5), "12");
  EXPECT_EQ(whole0(13.5), "14");
  EXPECT_EQ(signed2(0.5), "+0.50");
  EXPECT_EQ(signed2(-1.255), "-1.25");  // the binary value is below the half
  // price1 prints one decimal, so 65000.04 becomes 65000.0.
  EXPECT_EQ(price1(65000.04), "65000.0");
}

}  // namespace
}  // namespace qel::auto_risk
