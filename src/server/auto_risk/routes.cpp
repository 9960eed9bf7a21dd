/*
 * Serves three routes over a shared AutoRiskContext. GET copies the settings and the pass's last
 * status under the block lock and adds the venue, the safety mode, the armed flag and the page's
 * choices. PUT validates a new settings body, swaps it in under the lock, saves the file, rolls
 * back if the save fails, and logs a decision when anything changed. POST stop checks the latest
 * position read and the sizing limit, then reads and sets the stop inside the stop lane, logs the
 * request, and answers with the verdict.
 */
#include "server/auto_risk/routes.h"

#include <cmath>

#include "analysis/auto_risk/texts.h"
#include "core/wide.h"
#include "json/plain_number.h"
#include "server/auto_risk/settings_file.h"
#include "server/own/answers.h"
#include "server/positions/decisions.h"
#include "server/positions/sizing_limit.h"
#include "server/router/extract.h"
#include "server/tenant/tenant.h"

namespace qel::auto_risk {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// The operator's stop accepts a position read up to 60 s old, twice the pass's limit.
constexpr std::int64_t kStopFreshMs = 60'000;

std::string on_off(bool on) { return on ? "on" : "off"; }

Response json_answer(const Json& body) {
  std::string out;
  JsonWriter w(out);
  w.value(body);
  return Response::json(200, std::move(out));
}

// The values the page offers; the timeframes keep the order of kStopToEntryTimeframes.
Json choices() {
  Json c = Json::object();
  Json tfs = Json::array();
  for (std::string_view tf : kStopToEntryTimeframes) tfs.push_back(std::string(tf));
  c["timeframes"] = std::move(tfs);
  c["min_move_pct"] = Json::array({0.5, 1.0, 2.0});
  c["fib"] = Json::array({1.05, 0.95, 0.85});
  c["share_pct"] = Json::array({5.0, 10.0, 20.0});
  return c;
}

}  // namespace

// With stop to entry and take profit on, this gives "Automatic risk management is on for stop to
// entry, take profit."
std::string settings_summary(const AutoRiskSettings& s) {
  std::string names;
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(s.stop_to_entry.on, "stop to entry");
  add(s.trailing.on, "trailing");
  add(s.smart.on, "smart stops");
  add(s.take_profit.on, "take profit");
  if (names.empty()) return "Every automatic risk system is off.";
  return "Automatic risk management is on for " + names + ".";
}

// One sentence for the trigger and fees and one for each system, stated whether the system is on
// or off.
std::vector<std::string> settings_reasoning(const AutoRiskSettings& s) {
  return {
      "Stops trigger on the " + std::string(trigger_text(s.trigger)) + " price and round-trip fees are " +
          pct2(s.fees_pct) + "%.",
      "Stop to entry is " + on_off(s.stop_to_entry.on) + " on " + s.stop_to_entry.timeframe +
          " closes with a minimum move of " + pct2(s.stop_to_entry.min_move_pct) + "%.",
      "The trailing stop is " + on_off(s.trailing.on) + " at " + pct2(s.trailing.distance_pct) +
          "% with a minimum move of " + pct2(s.trailing.min_move_pct) + "%.",
      "Smart stops are " + on_off(s.smart.on) + " in " + std::string(smart_mode_text(s.smart.mode)) + " mode at fib " +
          pct2(s.smart.fib) + " with a minimum move of " + pct2(s.smart.min_move_pct) + "%.",
      "Take profit is " + on_off(s.take_profit.on) + " at " + std::string(strictness_text(s.take_profit.strictness)) +
          " strictness, closing " + whole0(s.take_profit.share_pct) + "% each time it fires, with a minimum move of " +
          pct2(s.take_profit.min_move_pct) + "%.",
  };
}

// Refusals use status 200 with ok false, so the page reads them like any outcome.
Response stop_route_reply(const std::string& text) {
  Json body = Json::object();
  body["ok"] = false;
  body["outcome"] = text;
  return json_answer(body);
}

// A broken lock still answers 200, with default settings and a null status.
awaitable<Response> get_auto_risk(const AutoRiskContext& ctx, Request&) {
  AutoRiskSettings settings;
  std::optional<Json> status;
  {
    auto lock = ctx.block->lock();
    if (!lock.broken()) {
      settings = lock->settings;
      status = lock->status;
    }
  }
  const bool blofin = ctx.venue->execution_venue_is_blofin();
  const std::string mode = ctx.venue->safety_mode();
  const bool armed = ctx.venue->armed();
  Json body = Json::object();
  body["settings"] = auto_settings_view(settings);
  body["status"] = status ? std::move(*status) : Json(nullptr);
  body["venue"] = blofin ? "blofin" : "bitunix";
  body["venue_label"] = blofin ? "Blofin" : "Bitunix";
  body["mode"] = mode;
  body["armed"] = armed;
  // Orders take effect only in live mode with the venue armed.
  body["effective"] = mode == "live" && armed;
  body["trigger_selectable"] = !blofin;
  body["choices"] = choices();
  co_return json_answer(body);
}

awaitable<Response> put_auto_risk(const AutoRiskContext& ctx, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  auto body = co_await router::json_body<AutoRiskSettings>(req);
  if (!body) co_return std::move(body.error());
  const AutoRiskSettings next = std::move(*body);
  // A body that fails a check is answered 400 with the first failing check's message, and nothing
  // changes.
  if (auto refusal = validate_auto_risk_settings(next)) co_return own::error_reply(400, *refusal);

  AutoRiskSettings before;
  {
    auto lock = ctx.block->lock();
    if (lock.broken())
      co_return own::error_reply(500,
                                 "The automatic risk settings could not be changed because their lock is poisoned.");
    before = lock->settings;
    // Settings go into force before the save and the lock stays held through it, so no pass reads
    // them until the save has succeeded or been undone.
    lock->settings = next;
    auto saved = save_auto_risk_settings(next, open_local_tenant(ctx.data_dir));
    if (!saved) {
      // What the file does not hold is not put in force either.
      lock->settings = before;
      co_return own::error_reply(500, saved.error());
    }
  }
  // An identical PUT leaves no decision. The decision goes to the caller's tenant store, not to
  // ctx.local_store, where the pass writes.
  if (!(before == next)) {
    positions::Decision d;
    d.actor = "operator";
    d.kind = "auto-risk-settings";
    d.summary = settings_summary(next);
    d.reasoning = settings_reasoning(next);
    d.context = Json::object();
    d.context["before"] = auto_settings_view(before);
    d.context["after"] = auto_settings_view(next);
    (void)positions::record_decision(tenant::open_tenant_store(ctx.data_dir, *tenant).second, std::move(d),
                                     ctx.now_ms());
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["settings"] = auto_settings_view(next);
  co_return json_answer(answer);
}

awaitable<Response> post_auto_risk_stop(const AutoRiskContext& ctx, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  auto body = co_await router::json_body<StopRequest>(req);
  if (!body) co_return std::move(body.error());
  const double price = body->price;
  const std::int64_t now = ctx.now_ms();

  std::optional<PositionReadCopy> read;
  if (ctx.read_position) read = co_await ctx.read_position();
  if (!read) co_return stop_route_reply("The venue has not been polled yet.");
  // Freshness is checked before the read's kind, so a stale read is refused for its age even when
  // it shows no position.
  if (saturating_sub(now, read->read_at_ms) > kStopFreshMs)
    co_return stop_route_reply("The last position read is over a minute old, so nothing was sent.");
  if (read->kind != PositionReadCopy::Kind::Position || !read->position)
    co_return stop_route_reply("There is no open position to protect (" + read->sentence + ").");
  const HeldPosition& position = *read->position;

  auto limit = positions::read_sizing_limit_checked(ctx.config_dir);
  // Without a readable sizing limit no stop is sent, and the requested price is checked against it
  // before any venue call.
  if (!limit) co_return stop_route_reply(limit.error());
  if (auto refusal = check_requested_stop(position.plan, *limit, price)) co_return stop_route_reply(*refusal);

  // Mark is used when the lock is broken.
  StopTrigger trigger = StopTrigger::Mark;
  {
    auto lock = ctx.block->lock();
    if (!lock.broken()) trigger = lock->settings.trigger;
  }

  RestingOrder resting;
  OrderVerdict verdict;
  {
    // The read and the move in the stop lane, so the pass cannot move the stop in between.
    auto lane = co_await ctx.stop_lane->lock();
    resting = co_await ctx.venue->pending_stops(position, now);
    // An unreadable resting stop refuses the request, since sending without the order to modify
    // would place a second stop.
    if (resting.kind == RestingOrder::Kind::Unreadable)
      co_return stop_route_reply(
          "The resting stop could not be read, so nothing was sent and no second stop was placed (" + resting.detail +
          ").");
    verdict = co_await ctx.venue->place_or_modify_stop(
        position, resting.kind == RestingOrder::Kind::Order ? &resting : nullptr, price, trigger,
        "stop" + std::to_string(now), now);
  }

  positions::Decision d;
  d.actor = "operator";
  d.kind = "stop-set";
  d.summary = "A stop at " + price1(price) + " on the " + std::string(trigger_text(trigger)) + " price was requested. " +
              verdict.sentence;
  d.reasoning.push_back("The position is " + std::string(side_text(position.plan.side)) + " " +
                        format_plain_double(position.size) + " " + position.size_unit + " from " +
                        price1(position.plan.entry) + " and the mark is " + price1(position.plan.mark) + ".");
  // The second reasoning sentence depends on whether an order with a stop price was resting.
  if (resting.kind == RestingOrder::Kind::Order && resting.stop)
    d.reasoning.push_back("The resting stop was at " + price1(*resting.stop) + " and is being moved.");
  else
    d.reasoning.emplace_back("No stop was resting, so a new one is placed.");
  d.context = Json::object();
  d.context["price"] = std::isfinite(price) ? Json(price) : Json(nullptr);
  d.context["trigger"] = std::string(trigger_text(trigger));
  d.context["outcome"] = verdict.sentence;
  d.context["previous"] = resting.view;
  (void)positions::record_decision(tenant::open_tenant_store(ctx.data_dir, *tenant).second, std::move(d), now);

  Json answer = Json::object();
  // An Unknown verdict answers ok false with check_the_venue true, since the stop may or may not
  // be in place.
  answer["ok"] = verdict.kind == OrderVerdict::Kind::Accepted;
  answer["check_the_venue"] = verdict.kind == OrderVerdict::Kind::Unknown;
  answer["outcome"] = verdict.sentence;
  co_return json_answer(answer);
}

// Each handler captures the shared context pointer, so the context lives as long as the routes.
router::RouteGroup auto_risk_routes(AutoRiskContextPtr ctx) {
  router::RouteGroup g;
  g.get("/api/auto-risk", [ctx](Request& req) { return get_auto_risk(*ctx, req); });
  g.put("/api/auto-risk", [ctx](Request& req) { return put_auto_risk(*ctx, req); });
  g.post("/api/auto-risk/stop", [ctx](Request& req) { return post_auto_risk_stop(*ctx, req); });
  return g;
}

}  // namespace qel::auto_risk
