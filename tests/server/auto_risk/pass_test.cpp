/*
 * Drives run_auto_risk_pass through PassHarness and checks what each kind of pass leaves behind:
 * the status JSON with its exact key order, the last-action record, the decision log, the alarms
 * and the calls on the FakeVenue. Status tests cover reads that cannot be acted on, all systems
 * off, blocking configuration, and refused and accepted trailing-stop moves. Closes tests turn
 * take profit on at aggressive strictness and inject a bearish divergence so it fires. Several
 * tests run passes in sequence on one fixture, so state carried in the record from pass to pass is
 * part of what they check.
 */
#include "server/auto_risk/pass.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pass_harness.h"
#include "server/positions/sizing_limit.h"

namespace qel::auto_risk::test {
namespace {

// Collects keys in iteration order; the status checks compare them as a list, so they pin down
// both the set of fields and their order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// A non-default record, so a test can tell whether a pass kept or reset it by comparing with a
// fresh copy.
LastActionRecord some_record() {
  LastActionRecord r;
  r.last_stop = StopAction{"trailing", "The venue accepted the order (order 1).", 99500, 5, true};
  r.tp_latched = true;
  r.tp_fired_at_ms = 7;
  return r;
}

const std::string kPaperRefusal =
    "The order was not sent (Execution was blocked. Safety mode is \"paper\", so nothing is sent to any venue.).";

using Status = PassHarness;

TEST_F(Status, ReadsThatCannotBeActedOnSendNothing) {
  struct Row {
    const char* name;
    std::optional<PositionReadCopy> read;
    const char* state;
    std::string summary;
    bool record_kept;
  };
  // Read 1000 ms before now_, well inside the freshness window, so these rows differ from the
  // stale one only by kind.
  PositionReadCopy flat{now_ - 1000, PositionReadCopy::Kind::NoPosition, std::nullopt, "the venue reports no open position"};
  PositionReadCopy failed{now_ - 1000, PositionReadCopy::Kind::Failed, std::nullopt,
                          "The venue could not be reached (timeout)."};
  // 30'001 ms old is one past the limit; the next test shows a read exactly 30'000 ms old is still
  // used.
  PositionReadCopy stale{now_ - 30'001, PositionReadCopy::Kind::Position, held_long(), ""};
  const Row rows[] = {
      {"unpolled", std::nullopt, "unpolled", "The venue has not been polled yet.", true},
      {"stale", stale, "blind", "The last position read is 30 seconds old, so nothing is moved on it.", true},
      {"flat", flat, "flat", "the venue reports no open position", false},
      // Unknown is not flat: the take-profit latch and guard survive a failed read.
      {"failed", failed, "blind", "The venue could not be reached (timeout).", true},
  };
  // Each row reloads some_record() and the read, so rows don't depend on one another; only the
  // decision and alarm checks after the loop span all rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ctx_.block->lock()->record = some_record();
    read_ = row.read;
    pass(now_);
    const Json s = status();
    EXPECT_EQ(keys_of(s), (std::vector<std::string>{"state", "at_ms", "mode", "summary"}));
    EXPECT_EQ(s["state"], row.state);
    EXPECT_EQ(s["at_ms"], now_);
    EXPECT_EQ(s["mode"], "paper");
    EXPECT_EQ(s["summary"], row.summary);
    // Only the flat read clears the record; unpolled, stale and failed keep it.
    EXPECT_EQ(record() == some_record(), row.record_kept);
    // None of these reads lets the pass touch the venue, not even to read the resting stop.
    EXPECT_EQ(venue_->reads, 0);
    EXPECT_EQ(venue_->writes(), 0);
  }
  EXPECT_TRUE(decisions().empty());
  EXPECT_TRUE(alarms_.empty());
}

TEST_F(Status, AReadThirtySecondsOldIsUsedAndAllOffIsIdle) {
  // Order 1 is the resting stop at 99000, which the pass reads once (reads == 1 below).
  venue_->orders[1] = 99000;
  set_position(now_ - 30'000);
  pass(now_);
  const Json s = status();
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(keys_of(s), (std::vector<std::string>{"state", "at_ms", "mode", "armed", "summary", "position", "stop",
                                                  "reference", "move_pct", "systems", "last_stop", "last_close",
                                                  "note"}));
  EXPECT_EQ(s["armed"], false);
  EXPECT_EQ(s["summary"], held_long().sentence);
  EXPECT_EQ(s["position"], held_long().view);
  EXPECT_EQ(s["stop"]["state"], "order");
  EXPECT_EQ(s["reference"], 101000.0);
  // Matches the reference 101000 against the entry 100000: (101000 - 100000) / 100000 = 1%.
  EXPECT_EQ(s["move_pct"], 1.0);
  ASSERT_EQ(s["systems"].size(), 4u);
  for (const Json& st : s["systems"]) {
    EXPECT_EQ(st["state"], "off");
    EXPECT_FALSE(st.contains("proposal"));
  }
  EXPECT_TRUE(s["last_stop"].is_null());
  // read_footprint always fails in the harness, so the reference comes from the mark and the note
  // says so.
  EXPECT_EQ(s["note"][0], "The footprint has no last price, so the mark price is used instead.");
  EXPECT_EQ(venue_->reads, 1);
  EXPECT_EQ(venue_->writes(), 0);
}

TEST_F(Status, TextsInsteadOfAPlanBlockThePass) {
  venue_->orders[1] = 99000;
  set_position(now_);
  AutoRiskSettings s;
  s.trailing.on = true;
  settings(s);
  struct Row {
    const char* weights;
    std::string summary;
  };
  // A missing limit, one outside (0, 1], and a NaN whose summary is not pinned, only that the pass
  // blocks.
  const Row rows[] = {
      {"[sizing]\n", positions::kSizingLimitMissing},
      {"[sizing]\nmax_stop_fraction_to_liquidation = 1.5\n", "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"[sizing]\nmax_stop_fraction_to_liquidation = nan\n", ""},
  };
  for (const Row& row : rows) {
    // The weights file is read again on each pass, so rewriting it between passes changes the plan
    // input without rebuilding the context.
    write_file(ctx_.config_dir / "weights.toml", row.weights);
    pass(now_);
    const Json st = status();
    EXPECT_EQ(st["state"], "blocked") << row.weights;
    if (!row.summary.empty()) {
      EXPECT_EQ(st["summary"], row.summary);
    }
    // A blocked status stops after position and stop: no systems, reference or last-action fields.
    EXPECT_EQ(keys_of(st), (std::vector<std::string>{"state", "at_ms", "mode", "summary", "position", "stop"}));
  }
  EXPECT_EQ(venue_->writes(), 0);

  write_file(ctx_.config_dir / "weights.toml", "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n");
  // A throwing footprint reader with a valid limit: the exception is caught and becomes a blocked
  // status whose summary starts with a fixed text and carries the message.
  ctx_.read_footprint = [](std::string_view, std::optional<std::int64_t>,
                           std::optional<std::uint32_t>) -> Expected<FootprintDoc, std::string> {
    throw std::runtime_error("boom");
  };
  pass(now_);
  const Json st = status();
  EXPECT_EQ(st["state"], "blocked");
  const std::string summary = st["summary"];
  EXPECT_EQ(summary.rfind("The planning pass stopped with an internal error (task ", 0), 0u) << summary;
  EXPECT_NE(summary.find("boom"), std::string::npos);
  EXPECT_EQ(venue_->writes(), 0);
}

TEST_F(Status, ARefusedMoveIsRecordedAndRaisedOnceWhileItRepeats) {
  venue_->orders[1] = 99000;
  venue_->stop_verdict = OrderVerdict::Kind::Blocked;
  venue_->stop_sentence = kPaperRefusal;
  AutoRiskSettings s;
  s.trailing.on = true;
  settings(s);
  set_position(now_);
  pass(now_);

  ASSERT_EQ(venue_->stop_calls.size(), 1u);
  const FakeVenue::StopCall& call = venue_->stop_calls[0];
  // Client ids are a prefix plus the pass time in ms, so passes at distinct times send distinct
  // ids.
  EXPECT_EQ(call.client_id, "ar" + std::to_string(now_));
  // The default trailing distance is 0.5% below the mark: 101000 x 0.995 = 100495, the price in
  // the summary below.
  EXPECT_EQ(call.price, 101000 * (1 - 0.5 / 100));
  EXPECT_EQ(call.trigger, StopTrigger::Mark);
  // resting_id is order 1's id as a string, so the move replaces that stop rather than adding a
  // second one.
  EXPECT_EQ(call.resting_id, "1");
  EXPECT_EQ(call.now_ms, now_);

  auto logged = decisions();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].actor, "auto-risk");
  EXPECT_EQ(logged[0].kind, "auto-stop-refused");
  EXPECT_EQ(logged[0].at, now_);
  EXPECT_EQ(logged[0].summary, "The trailing stop would have moved the stop to 100495.0. " + kPaperRefusal);
  // Compared as dumps so the key order of the context object is checked too.
  EXPECT_EQ(logged[0].context.dump(),
            Json({{"to", 100495.0}, {"by", "trailing"}, {"from", 99000.0}, {"trigger", "mark"}, {"outcome", kPaperRefusal},
                  {"mode", "paper"}})
                .dump());
  ASSERT_EQ(alarms_.size(), 1u);
  EXPECT_EQ(alarms_[0].title, "The stop move was refused. " + kPaperRefusal);
  // A refused move raises the AlertsAreBlind sound; an accepted one plays StopMoved, as the next
  // test shows.
  EXPECT_EQ(alarms_[0].sound, AlarmDraft::Sound::AlertsAreBlind);
  EXPECT_EQ(alarms_[0].kind, "auto-risk");
  EXPECT_EQ(alarms_[0].at_ms, now_);
  EXPECT_EQ(alarms_[0].body.rfind("Proposed by the trailing stop. The trailing stop is kept 0.50% from the mark price", 0), 0u);
  const Json last = status()["last_stop"];
  EXPECT_EQ(last.dump(), Json({{"to", 100495.0}, {"by", "trailing"}, {"outcome", kPaperRefusal}, {"at_ms", now_},
                               {"accepted", false}})
                             .dump());

  // The same refusal at the same price: sent again, neither recorded nor raised; at_ms follows.
  for (int i = 1; i <= 2; ++i) {
    // Passes at +5 s and +10 s plan the same 100495 and get the same refusal: the venue sees every
    // send (3 calls in all), but only the record's at_ms moves.
    set_position(now_ + i * 5000);
    pass(now_ + i * 5000);
  }
  EXPECT_EQ(venue_->stop_calls.size(), 3u);
  EXPECT_EQ(decisions().size(), 1u);
  EXPECT_EQ(alarms_.size(), 1u);
  EXPECT_EQ(record().last_stop->at_ms, now_ + 10'000);

  // A plan 0.05 or more away is recorded again.
  HeldPosition moved = held_long();
  // Mark 101100 plans 101100 x 0.995 = 100594.5, about 99.5 above the refused 100495, so it counts
  // as a new proposal.
  moved.plan.mark = 101100;
  set_position(now_ + 15'000, moved);
  pass(now_ + 15'000);
  EXPECT_EQ(decisions().size(), 2u);
  EXPECT_EQ(alarms_.size(), 2u);
}

TEST_F(Status, AnAcceptedMoveSaysMovedAndPlaysStopMoved) {
  venue_->orders[1] = 99000;
  AutoRiskSettings s;
  s.trailing.on = true;
  settings(s);
  set_position(now_);
  pass(now_);
  ASSERT_EQ(alarms_.size(), 1u);
  // The FakeVenue accepts by default and answers order 7; the resting stop is replaced, leaving
  // one order at the new price.
  EXPECT_EQ(alarms_[0].title, "Stop moved to 100495.0");
  EXPECT_EQ(alarms_[0].sound, AlarmDraft::Sound::StopMoved);
  EXPECT_EQ(decisions().at(0).kind, "auto-stop-moved");
  EXPECT_EQ(decisions().at(0).summary,
            "The trailing stop moved the stop to 100495.0. The venue accepted the order (order 7).");
  // With a system on, the status reads watching rather than idle.
  EXPECT_EQ(status()["state"], "watching");
  EXPECT_EQ(venue_->orders.size(), 1u);
  EXPECT_EQ(venue_->orders.begin()->second, 100495.0);
}

// Take profit on at aggressive strictness, plus review inputs that add one counted bearish
// divergence stamped at pass time, so every pass with a position sees a turn to act on.
class Closes : public PassHarness {
 protected:
  void SetUp() override {
    PassHarness::SetUp();
    venue_->orders[1] = 99000;
    AutoRiskSettings s;
    s.take_profit.on = true;
    s.take_profit.strictness = Strictness::Aggressive;
    settings(s);
    ctx_.review_inputs = [](FlowReviewInput& in) {
      in.counted_kinds.emplace();
      in.counted_kinds->insert("cvd_divergence.regular_time_based");
      in.divergences.push_back({"cvd_divergence.regular_time_based", "bear", "5m", in.now_ms});
    };
  }
};

TEST_F(Closes, AShareClosesReduceOnlyAtMarketOnce) {
  set_position(now_);
  pass(now_);
  ASSERT_EQ(venue_->close_calls.size(), 1u);
  const CloseRung& rung = venue_->close_calls[0];
  EXPECT_EQ(rung.symbol, "BTCUSDT");
  EXPECT_FALSE(rung.buy);
  EXPECT_EQ(rung.price, "100949.5");  // 101000 x (1 - 0.05 %)
  // The default share of 10% of 1 BTC, formatted to four decimals.
  EXPECT_EQ(rung.size, "0.1000");
  EXPECT_EQ(rung.size_unit, "BTC");
  // The take-profit prefix differs from the stop's ar prefix, so the two kinds of order never
  // share an id at the same pass time.
  EXPECT_EQ(rung.client_id, "artp" + std::to_string(now_));
  EXPECT_TRUE(rung.reduce_only);
  EXPECT_TRUE(rung.ioc);
  auto logged = decisions();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind, "auto-take-profit");
  EXPECT_EQ(logged[0].summary,
            "Take profit is closing 10% of the position at market. 1 of 1 rungs were accepted on Bitunix live "
            "(http://127.0.0.1:1).");
  EXPECT_EQ(logged[0].context["share"], 0.1);
  EXPECT_EQ(logged[0].context["slippage_pct"], 0.05);
  // An accepted close raises no alarm, unlike an accepted stop move.
  EXPECT_TRUE(alarms_.empty());
  EXPECT_EQ(status()["last_close"]["accepted"], true);

  // Latched: the next pass closes nothing.
  set_position(now_ + 5000);
  // The same turn is still present 5 s later; the latch set by the first close keeps it from
  // firing again.
  pass(now_ + 5000);
  EXPECT_EQ(venue_->close_calls.size(), 1u);
}

TEST_F(Closes, AClearedTurnFiresAgainOnlyAMinuteAfterTheLastClose) {
  bool turned = true;
  auto inject = ctx_.review_inputs;
  // Wraps the fixture's injector so the turn can be switched off per step; capturing by reference
  // lets the loop flip turned between passes.
  ctx_.review_inputs = [&](FlowReviewInput& in) {
    if (turned) inject(in);
  };
  struct Step {
    std::int64_t after_ms;
    bool turned;
    std::size_t closes;
  };
  // Trace: fires at 0; the turn clears at 5 s; it is back at 10 s and 59.999 s, but under a minute
  // after the first close, so nothing closes; at exactly 60 s it fires again.
  for (const Step& step : {Step{0, true, 1}, Step{5000, false, 1}, Step{10'000, true, 1}, Step{59'999, true, 1},
                           Step{60'000, true, 2}}) {
    turned = step.turned;
    set_position(now_ + step.after_ms);
    pass(now_ + step.after_ms);
    EXPECT_EQ(venue_->close_calls.size(), step.closes) << step.after_ms;
  }
}

TEST_F(Closes, SizesInWholeLotsAndRefusalsAreRecorded) {
  struct Row {
    bool blofin;
    double size;
    const char* unit;
    double share_pct;
    std::optional<std::string> sent;
    std::string skipped;
  };
  // 30% of 1 contract is 0.3; 25% of 7 contracts is 1.75, sent as 1.7, so sizes go down to whole
  // lots; 10% of 0.0005 BTC is under one lot, so nothing is sent and the skip is recorded.
  const Row rows[] = {
      {false, 1, "BTC", 30, "0.3000", ""},
      {true, 1, "contracts", 30, "0.3", ""},
      {true, 7, "contracts", 25, "1.7", ""},
      {false, 0.0005, "BTC", 10, std::nullopt,
       "Execution was skipped. 10% of 0.0005 BTC is under one whole lot on Bitunix"},
  };
  for (const Row& row : rows) {
    venue_->blofin = row.blofin;
    // Calls are reset per row while settings are copied from the block, so the strictness set in
    // SetUp stays.
    venue_->close_calls.clear();
    AutoRiskSettings s = ctx_.block->lock()->settings;
    s.take_profit.share_pct = row.share_pct;
    settings(s);
    // A fresh record clears the take-profit latch; without it only the first row would close.
    ctx_.block->lock()->record = LastActionRecord{};
    HeldPosition h = held_long();
    h.size = row.size;
    h.size_unit = row.unit;
    set_position(now_, h);
    pass(now_);
    if (row.sent) {
      ASSERT_EQ(venue_->close_calls.size(), 1u);
      EXPECT_EQ(venue_->close_calls[0].size, *row.sent);
      // The symbol format follows the venue flag.
      EXPECT_EQ(venue_->close_calls[0].symbol, row.blofin ? "BTC-USDT" : "BTCUSDT");
    } else {
      EXPECT_TRUE(venue_->close_calls.empty());
      EXPECT_EQ(decisions().back().kind, "auto-take-profit-refused");
      EXPECT_EQ(record().last_close->outcome, row.skipped);
    }
  }
  // A gate that refuses: recorded as refused with its sentence, nothing sent.
  venue_->close_calls.clear();
  // With a gate refusal set, the close is not sent and the refusal text is stored as the outcome
  // word for word.
  venue_->gate_refusal = "Execution was blocked. Safety mode is \"paper\", so nothing is sent to any venue.";
  ctx_.block->lock()->record = LastActionRecord{};
  set_position(now_);
  pass(now_);
  EXPECT_TRUE(venue_->close_calls.empty());
  EXPECT_EQ(decisions().back().kind, "auto-take-profit-refused");
  EXPECT_EQ(record().last_close->outcome, *venue_->gate_refusal);
  EXPECT_FALSE(record().last_close->accepted);
}

TEST_F(Status, ABrokenBlockEndsThePassSilently) {
  set_position(now_);
  // A broken block ends the pass before it reads the venue or writes any status.
  ctx_.block->mark_broken();
  pass(now_);
  EXPECT_FALSE(ctx_.block->lock()->status);
  EXPECT_EQ(venue_->reads, 0);
}

}  // namespace
}  // namespace qel::auto_risk::test
