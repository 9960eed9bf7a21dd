/*
 * Runs the automatic risk pass and the loop that repeats it. A pass copies the settings and the
 * last-action record under the block lock, then reads the position and turns a missing, flat,
 * failed or stale read into a status without acting. Otherwise it hands a RiskJobInput to the
 * blocking pool for planning. A planned stop move re-reads the resting stop inside the stop lane,
 * and a planned close prices a limit order from the reference and the slippage. Each action lands
 * in the decision log and in the record that store_auto_risk_status saves with the status.
 */
#include "server/auto_risk/pass.h"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "account/lots.h"
#include "analysis/auto_risk/texts.h"
#include "core/text.h"
#include "core/wide.h"
#include "json/plain_number.h"
#include "server/auto_risk/job.h"
#include "server/log/log.h"
#include "server/own/blocking.h"
#include "server/positions/decisions.h"

namespace qel::auto_risk {
namespace {

using boost::asio::awaitable;

// NaN and infinities become null, since JSON has no spelling for them.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Every status starts from these three keys, and callers add a summary and any further fields on
// top.
Json head(std::string_view state, std::int64_t now, const std::string& mode) {
  Json s = Json::object();
  s["state"] = std::string(state);
  s["at_ms"] = now;
  s["mode"] = mode;
  return s;
}

// Takes the object by value so it can wrap head()'s result directly and return it with the summary
// added.
Json with_summary(Json s, std::string summary) {
  s["summary"] = std::move(summary);
  return s;
}

// A "proposal" key appears only for systems that carry one, and a non-finite proposal shows as
// null.
Json systems_view(const std::vector<SystemStatus>& systems) {
  Json out = Json::array();
  for (const SystemStatus& st : systems) {
    Json o = Json::object();
    o["system"] = st.system;
    o["state"] = st.state;
    o["detail"] = st.detail;
    if (st.proposal) o["proposal"] = number_or_null(*st.proposal);
    out.push_back(std::move(o));
  }
  return out;
}

// Null when the record holds no stop action, for instance right after the record was cleared on a
// flat read.
Json last_stop_view(const std::optional<StopAction>& a) {
  if (!a) return nullptr;
  Json o = Json::object();
  o["to"] = number_or_null(a->price);
  o["by"] = a->system;
  o["outcome"] = a->outcome;
  o["at_ms"] = a->at_ms;
  o["accepted"] = a->accepted;
  return o;
}

Json last_close_view(const std::optional<CloseAction>& a) {
  if (!a) return nullptr;
  Json o = Json::object();
  o["share"] = number_or_null(a->share);
  o["outcome"] = a->outcome;
  o["at_ms"] = a->at_ms;
  o["accepted"] = a->accepted;
  return o;
}

// The result of record_decision is dropped, so a failed log write neither stops the pass nor
// changes the record.
void record(const AutoRiskContext& ctx, std::string kind, std::string summary, std::vector<std::string> reasoning,
            Json context, std::int64_t now) {
  positions::Decision d;
  d.actor = "auto-risk";
  d.kind = std::move(kind);
  d.summary = std::move(summary);
  d.reasoning = std::move(reasoning);
  d.context = std::move(context);
  (void)positions::record_decision(ctx.local_store, std::move(d), now);
}

// The stop move of a plan, in the stop lane: a fresh read of the resting order, then the move
// only when the plan still beats the stop resting now. Nothing when it does not.
awaitable<void> move_stop(const AutoRiskContext& ctx, const HeldPosition& position, const StopPlan& plan,
                          StopTrigger trigger, const std::string& mode, std::int64_t now,
                          const std::optional<StopAction>& previous, LastActionRecord& rec,
                          std::vector<std::string>& notes) {
  std::optional<RestingOrder> fresh;
  OrderVerdict verdict;
  {
    // The lane is held across the fresh read and the send, so post_auto_risk_stop cannot change
    // the stop between them. It is released at the end of the block, before logging and alarms.
    auto lane = co_await ctx.stop_lane->lock();
    fresh = co_await ctx.venue->pending_stops(position, now);
    const RestingStop now_resting = resting_stop_of(*fresh);
    // Only a resting stop of kind Stop can be beaten: none, take-profit-only or unreadable all end
    // in the note without a send. With a resting stop at 100.0, a long plan must be at least
    // 100.09 and a short plan at most 99.91.
    const bool still_tighter =
        now_resting.kind == RestingStop::Kind::Stop && std::isfinite(now_resting.stop) && std::isfinite(plan.price) &&
        (position.plan.side == PositionSide::Long ? plan.price >= now_resting.stop + 0.1 - 0.01
                                                  : plan.price <= now_resting.stop - 0.1 + 0.01);
    if (!still_tighter) {
      notes.emplace_back(kLaneChangedNote);
      co_return;
    }
    // An existing order is passed for modification, otherwise null asks for a new stop; the client
    // id is "ar" followed by the pass time.
    verdict = co_await ctx.venue->place_or_modify_stop(position, fresh->kind == RestingOrder::Kind::Order ? &*fresh : nullptr,
                                                       plan.price, trigger,
                                                       "ar" + std::to_string(now), now);
  }
  const bool accepted = verdict.kind == OrderVerdict::Kind::Accepted;
  // A repeat of the previous attempt is not logged or alarmed: a previous refusal at 100.00 and a
  // new one at 100.04 with the same sentence is suppressed, while 100.05 or a different sentence
  // is not.
  const bool suppressed = previous && std::fabs(previous->price - plan.price) < 0.05 && previous->outcome == verdict.sentence;
  if (!suppressed) {
    const std::string name = system_display_name(plan.system);
    Json context = Json::object();
    context["to"] = number_or_null(plan.price);
    context["by"] = plan.system;
    // "from" is the stop read inside the lane, not the one the planner saw.
    context["from"] = fresh->kind == RestingOrder::Kind::Order && fresh->stop ? number_or_null(*fresh->stop) : Json(nullptr);
    context["trigger"] = std::string(trigger_text(trigger));
    context["outcome"] = verdict.sentence;
    context["mode"] = mode;
    record(ctx, accepted ? "auto-stop-moved" : "auto-stop-refused",
           "The " + name + " " + (accepted ? "moved" : "would have moved") + " the stop to " + price1(plan.price) + ". " +
               verdict.sentence,
           plan.reasons, std::move(context), now);
    // The alarm is optional; a refused move uses the AlertsAreBlind sound so it is not mistaken
    // for a done move.
    if (ctx.push_alarm) {
      AlarmDraft alarm;
      alarm.title = accepted ? "Stop moved to " + price1(plan.price) : "The stop move was refused. " + verdict.sentence;
      alarm.body = "Proposed by the " + name + ". " + join_texts(plan.reasons, " ");
      alarm.kind = "auto-risk";
      alarm.sound = accepted ? AlarmDraft::Sound::StopMoved : AlarmDraft::Sound::AlertsAreBlind;
      alarm.at_ms = now;
      ctx.push_alarm(std::move(alarm));
    }
  }
  // Written even when suppressed, so the next pass compares against this attempt.
  rec.last_stop = StopAction{plan.system, verdict.sentence, plan.price, now, accepted};
}

// Ends in exactly one decision and one last_close whatever happens. The report's sentence comes
// from a missing execution target, an invalid share or reference, a quantity under one lot, or the
// venue's own answer.
awaitable<void> close_share(const AutoRiskContext& ctx, const HeldPosition& position, const PlannedPass& planned,
                            const ClosePlan& plan, const std::string& mode, std::int64_t now, LastActionRecord& rec) {
  VenueOps& venue = *ctx.venue;
  const double share = plan.share;
  const double reference = planned.reference;
  CloseReport report;
  auto target = venue.resolve_execution_target();
  if (!target) {
    report.sentence = target.error();
  } else if (!(share > 0 && share <= 1) || !std::isfinite(reference)) {
    report.sentence = venue.describe_skipped("A share of " + format_plain_double(share) + " at " +
                                            format_plain_double(reference) + " cannot be closed.");
  } else {
    const bool blofin = target->blofin;
    // With share 0.1 and size 2 this gives 0.2, or 0.0002 when the target's blofin flag is set,
    // before lot sizing.
    const double q = blofin ? share * position.size * 0.001 : share * position.size;
    // Whole lots of 0.0001 BTC counted in integers, as the venue's own order builder sizes them.
    const std::optional<std::string> size =
        account::venue_lot_size(blofin ? account::TradingVenue::Blofin : account::TradingVenue::Bitunix, q);
    // No size back means the quantity rounds to less than one whole lot, so nothing is sent.
    if (!size) {
      report.sentence = venue.describe_skipped(whole0(share * 100) + "% of " + format_plain_double(position.size) + " " +
                                               position.size_unit + " is under one whole lot on " +
                                               (blofin ? "Blofin" : "Bitunix"));
    } else {
      const bool is_long = position.plan.side == PositionSide::Long;
      const double slip = planned.slippage_pct / 100;
      CloseRung rung;
      rung.symbol = blofin ? "BTC-USDT" : "BTCUSDT";
      rung.buy = !is_long;
      // A long sells below the reference and a short buys above it: reference 60000 with
      // slippage_pct 0.5 gives 59700 for a long and 60300 for a short.
      rung.price = price1(is_long ? reference * (1 - slip) : reference * (1 + slip));
      rung.size = *size;
      rung.size_unit = blofin ? "contracts" : "BTC";
      rung.client_id = "artp" + std::to_string(now);
      report = co_await venue.place_orders(*target, rung, now);
    }
  }
  Json context = Json::object();
  context["share"] = number_or_null(share);
  context["reference"] = number_or_null(reference);
  context["slippage_pct"] = number_or_null(planned.slippage_pct);
  context["outcome"] = report.sentence;
  context["mode"] = mode;
  // The decision kind follows report.accepted, so skipped closes are logged with the refused kind
  // alongside venue refusals.
  record(ctx, report.accepted ? "auto-take-profit" : "auto-take-profit-refused",
         "Take profit is closing " + whole0(share * 100) + "% of the position at market. " + report.sentence, plan.reasons,
         std::move(context), now);
  rec.last_close = CloseAction{report.sentence, share, now, report.accepted};
}

}  // namespace

// Reduces a venue read to what planning needs. An order with a stop price is a Stop, an order
// without one is TakeProfitOnly, and an unreadable read keeps its detail as the reason.
RestingStop resting_stop_of(const RestingOrder& order) {
  RestingStop r;
  switch (order.kind) {
    case RestingOrder::Kind::Order:
      if (order.stop) {
        r.kind = RestingStop::Kind::Stop;
        r.stop = *order.stop;
      } else {
        r.kind = RestingStop::Kind::TakeProfitOnly;
      }
      break;
    case RestingOrder::Kind::None: r.kind = RestingStop::Kind::None; break;
    case RestingOrder::Kind::Unreadable:
      r.kind = RestingStop::Kind::Unreadable;
      r.reason = order.detail;
      break;
  }
  return r;
}

void store_auto_risk_status(const AutoRiskContext& ctx, Json status, std::optional<LastActionRecord> record) {
  auto lock = ctx.block->lock();
  if (lock.broken()) return;
  lock->status = std::move(status);
  // A nullopt record keeps the stored one, while an empty LastActionRecord clears it, as the flat
  // case does.
  if (record) lock->record = std::move(*record);
}

awaitable<void> run_auto_risk_pass(const AutoRiskContext& ctx, std::int64_t now) {
  AutoRiskSettings settings;
  LastActionRecord record_in;
  {
    auto lock = ctx.block->lock();
    // With a broken lock the pass returns without storing any status.
    if (lock.broken()) co_return;
    settings = lock->settings;
    // Copies are taken and the lock released before any co_await, so no lock is held while waiting
    // on the venue or the pool.
    record_in = lock->record;
  }
  const std::string mode = ctx.venue->safety_mode();

  std::optional<PositionReadCopy> read;
  if (ctx.read_position) read = co_await ctx.read_position();
  if (!read) {
    store_auto_risk_status(ctx, with_summary(head("unpolled", now, mode), "The venue has not been polled yet."),
                           std::nullopt);
    co_return;
  }
  switch (read->kind) {
    case PositionReadCopy::Kind::Position: break;
    case PositionReadCopy::Kind::NoPosition:
      // A confirmed flat read resets the record, so a new position starts without the old actions.
      store_auto_risk_status(ctx, with_summary(head("flat", now, mode), read->sentence), LastActionRecord{});
      co_return;
    case PositionReadCopy::Kind::Failed:
      // Unknown is not flat: the record (take-profit latch and guard included) is kept.
      store_auto_risk_status(ctx, with_summary(head("blind", now, mode), read->sentence), std::nullopt);
      co_return;
  }
  // With a read 30,999 ms old the age exceeds 30,000, so the pass is blind and reports "30 seconds
  // old", because the division truncates.
  const std::int64_t age = saturating_sub(now, read->read_at_ms);
  if (age > kPassFreshMs || !read->position) {
    store_auto_risk_status(ctx,
                           with_summary(head("blind", now, mode), "The last position read is " + std::to_string(age / 1000) +
                                                                      " seconds old, so nothing is moved on it."),
                           std::nullopt);
    co_return;
  }
  const HeldPosition& position = *read->position;

  // This read, taken outside the lane, feeds planning only; move_stop reads again inside the lane
  // before sending.
  const RestingOrder resting = co_await ctx.venue->pending_stops(position, now);

  RiskJobInput input;
  input.position = position.plan;
  input.resting = resting_stop_of(resting);
  input.settings = settings;
  input.record = record_in;
  input.config_dir = ctx.config_dir;
  input.read_footprint = ctx.read_footprint;
  input.now_ms = now;
  input.review_inputs = ctx.review_inputs;
  // The job reads the input where it stands: the pass waits for it.
  auto job = co_await own::run_blocking([&input] { return evaluate_risk_systems_task(input); });
  // The outer error is an internal failure of the job itself, and the inner one at the next check
  // is the planner's own refusal, shown with the position and stop views.
  if (!job) {
    store_auto_risk_status(
        ctx,
        with_summary(head("blocked", now, mode), "The planning pass stopped with an internal error (" + job.error().text + ")."),
        std::nullopt);
    co_return;
  }
  if (!*job) {
    Json s = with_summary(head("blocked", now, mode), job->error());
    s["position"] = position.view;
    s["stop"] = resting.view;
    store_auto_risk_status(ctx, std::move(s), std::nullopt);
    co_return;
  }
  PlannedPass planned = std::move(**job);
  // The working record starts from the planner's copy, and the previous stop action is kept apart
  // before move_stop overwrites last_stop.
  LastActionRecord rec = planned.plan.record;
  const std::optional<StopAction> previous = rec.last_stop;

  // The stop move runs before the close, and both may happen in one pass.
  if (planned.plan.stop_plan)
    co_await move_stop(ctx, position, *planned.plan.stop_plan, settings.trigger, mode, now, previous, rec, planned.notes);
  if (planned.plan.close_plan) co_await close_share(ctx, position, planned, *planned.plan.close_plan, mode, now, rec);

  // "watching" only when at least one system is on.
  Json s = head(any_system_on(settings) ? "watching" : "idle", now, mode);
  s["armed"] = ctx.venue->armed();
  s["summary"] = position.sentence;
  s["position"] = position.view;
  s["stop"] = resting.view;
  s["reference"] = number_or_null(planned.reference);
  s["move_pct"] = number_or_null(planned.move_pct);
  s["systems"] = systems_view(planned.plan.systems);
  s["last_stop"] = last_stop_view(rec.last_stop);
  s["last_close"] = last_close_view(rec.last_close);
  // The notes may include the lane-changed note added by move_stop.
  s["note"] = planned.notes;
  store_auto_risk_status(ctx, std::move(s), std::move(rec));
}

// Each pass is stamped with a fresh now_ms, and an exception from a pass is logged rather than
// ending the loop. The loop stops only when the sleep answers false.
awaitable<void> auto_risk_task(AutoRiskContextPtr ctx, PassSleep sleep) {
  for (;;) {
    try {
      co_await run_auto_risk_pass(*ctx, ctx->now_ms());
    } catch (const std::exception& e) {
      log::error("automatic risk pass failed", log::field("e", std::string(e.what())));
    }
    // Awaited on a line of its own: GCC 12 can resume a destroyed frame for a co_await inside a
    // condition.
    const bool more = co_await sleep(kPassPeriod);
    if (!more) co_return;
  }
}

}  // namespace qel::auto_risk
