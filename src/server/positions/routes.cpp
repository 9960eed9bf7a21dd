/*
 * Serves the trading HTTP endpoints. The tenant-scoped handlers take the tenant from the request
 * and open its store. They then read the position book, submit one event, or hand the trades
 * summary to a blocking pool. post_position_size needs no tenant; it sizes from the config
 * directory's limit and the risk brackets file. trading_routes binds each handler to its path, and
 * every route shares one TradingState through the captured pointer.
 */
#include "server/positions/routes.h"

#include "analysis/risk/sizing.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "server/own/answers.h"
#include "server/own/blocking.h"
#include "server/positions/book.h"
#include "server/positions/journal.h"
#include "server/positions/sizing_limit.h"
#include "server/positions/submit.h"
#include "server/positions/trades.h"
#include "server/router/extract.h"
#include "server/tenant/tenant.h"

namespace qel::positions {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// The window of realised_today: the last 24 hours up to now, not the calendar day.
constexpr std::int64_t kDayMs = 86'400'000;

// A clock set in the state overrides the wall clock, so the time can be fixed from outside.
std::int64_t now_of(const TradingState& state) { return state.now_ms ? state.now_ms() : wall_clock_ms(); }

// open comes from is_open, so a leftover quantity within kQtyTolerance reports the position as
// closed.
void write_position(JsonWriter& w, const BookPosition& p) {
  w.begin_object();
  w.field("id", p.position_id);
  w.field("instrument", p.instrument);
  w.field("direction", direction_text(p.direction));
  w.field("attempt", attempt_text(p.attempt));
  w.field("open_qty", p.open_qty);
  w.field("average_entry", decimal_to_f64(p.average_entry));
  w.field("stop", decimal_to_f64(p.stop));
  w.field("realised", p.realised);
  w.field("real", p.real);
  w.field("levels_taken", p.levels_taken);
  w.field("retainer_spent", p.retainer_spent);
  w.field("open", p.is_open());
  w.field("closed_ms", p.closed_ms);
  w.end_object();
}

}  // namespace

awaitable<Response> get_positions(const TradingState& state, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  TenantStore ts = tenant::open_tenant_store(state.data_dir, *tenant).second;
  auto book = read_position_book(ts);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // An unreadable book still answers 200, with readable false and the reason, so the client can
  // show why.
  if (!book) {
    w.field("readable", false);
    w.field("reason", describe_book_error(book.error()));
    w.end_object();
    co_return Response::json(200, std::move(out));
  }
  const std::int64_t now = now_of(state);
  // Example: now = 172,800,000 gives since = 86,400,000, and positions closed at or after that
  // count. saturating_sub keeps the start from overflowing for times near the int64 minimum.
  const ClosedStats day = closed_position_stats(book->positions, saturating_sub(now, kDayMs));
  const ClosedStats week = closed_position_stats(book->positions, saturating_sub(now, kTradeWeekMs));
  // Only reserves capacity, about 256 bytes per position, to cut reallocations while writing.
  out.reserve(128 + book->positions.size() * 256);
  w.field("readable", true);
  w.field("unreadable_lines", book->unreadable_lines);
  w.key("positions");
  w.begin_array();
  for (const BookPosition& p : book->positions) write_position(w, p);
  w.end_array();
  w.key("realised_today");
  w.begin_object();
  w.field("pnl", day.pnl);
  w.field("closed", day.closed);
  // The losing run is reported only for the day window; the week object leaves it out.
  w.field("consecutive_losses", day.losing_run);
  w.end_object();
  w.key("realised_week");
  w.begin_object();
  w.field("pnl", week.pnl);
  w.field("closed", week.closed);
  w.end_object();
  w.end_object();
  co_return Response::json(200, std::move(out));
}

awaitable<Response> post_positions(const TradingState& state, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  auto body = co_await router::json_body<Submitted>(req);
  if (!body) co_return std::move(body.error());
  auto event = event_from_submission(std::move(*body));
  if (!event) co_return own::error_reply(400, std::move(event).error());
  // The time is taken once, and submit_position_event stamps the event with it.
  const std::int64_t at_ms = now_of(state);
  TenantStore ts = tenant::open_tenant_store(state.data_dir, *tenant).second;
  auto recorded = submit_position_event(ts, std::move(*event), at_ms);
  if (!recorded) {
    // A failure to write answers 500; every other submit failure answers 409, with the failure's
    // message.
    const int status = recorded.error().kind == SubmitFailure::Kind::NotWritten ? 500 : 409;
    co_return own::error_reply(static_cast<std::uint16_t>(status), std::move(recorded.error().message));
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("recorded", true);
  w.field("at_ms", recorded->at_ms);
  w.field("positions", recorded->positions);
  w.field("open", recorded->open);
  w.field("unreadable_lines", recorded->unreadable_lines);
  w.end_object();
  co_return Response::json(200, std::move(out));
}

awaitable<Response> post_position_size(const TradingState& state, Request& req) {
  auto body = co_await router::json_body<risk::SizeRequest>(req);
  if (!body) co_return std::move(body.error());
  // The limit is read from the config directory on every request; a limit that cannot be read
  // answers 400.
  auto limit = read_sizing_limit(state.config_dir);
  if (!limit) co_return own::error_reply(400, std::move(limit).error());
  auto answer = risk::size_position(state.risk_brackets_path, *body, *limit);
  if (!answer) co_return own::error_reply(400, std::move(answer).error());
  co_return Response::json(200, std::move(*answer));
}

awaitable<Response> get_trades(const TradingState& state, Request& req) {
  auto tenant = tenant::extract_current_tenant(req);
  if (!tenant) co_return tenant::auth_rejection_body(tenant.error());
  const std::int64_t to_ms = now_of(state);
  TenantStore ts = tenant::open_tenant_store(state.data_dir, *tenant).second;
  // A named job, moved into the pool: GCC 12 miscompiles init-captures of a lambda made inside
  // a co_await expression of a coroutine.
  TradesJob job{std::move(ts), *tenant, to_ms};
  // The summary runs through run_blocking rather than on the request's own coroutine.
  auto answer = co_await own::run_blocking(std::move(job));
  if (!answer) {
    log::warn("trades summary failed", log::field("tenant", tenant->id), log::field("error", answer.error().text));
    std::string out;
    JsonWriter w(out);
    w.begin_object();
    w.field("available", false);
    // A failed summary also answers 200, with available false, and the error text goes both into
    // the reason and into the warning log.
    w.field("reason", "The record could not be read (" + answer.error().text + ").");
    w.end_object();
    co_return Response::json(200, std::move(out));
  }
  co_return Response::json(200, std::move(*answer));
}

router::RouteGroup trading_routes(TradingStatePtr state) {
  router::RouteGroup g;
  // Each handler captures its own copy of the shared pointer, so the state lives as long as any
  // route does.
  g.get("/api/positions", [state](Request& req) { return get_positions(*state, req); });
  g.post("/api/positions", [state](Request& req) { return post_positions(*state, req); });
  g.post("/api/position/size", [state](Request& req) { return post_position_size(*state, req); });
  g.get("/api/trades", [state](Request& req) { return get_trades(*state, req); });
  return g;
}

}  // namespace qel::positions
