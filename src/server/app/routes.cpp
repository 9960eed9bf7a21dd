/*
 * Assembles the server's single HTTP handler. Each routes_ function builds one RouteGroup from the
 * shared AppState, copying the fields its handlers need into a small immutable context.
 * build_router merges the groups in a fixed order, each behind its layer slot. After the groups
 * come test-only extra routes, a catch-all for unmatched /api/ paths, and the UI file service for
 * everything else. The result is then wrapped in the global layers.
 */
#include "server/app/routes.h"

#include "server/assistant/routes.h"
#include "server/calendar/refresh.h"
#include "server/chart_docs/routes.h"
#include "server/execution/routes.h"
#include "server/auto_risk/routes.h"
#include "server/footprint/bar_clock.h"
#include "server/footprint/route.h"
#include "server/history/routes.h"
#include "server/journal/routes.h"
#include "server/app/notify_startup.h"
#include "server/positions/routes.h"
#include "server/http/host_check.h"
#include "server/own/answers.h"
#include "server/router/extract.h"
#include "server/router/layers.h"
#include "server/router/ui_files.h"
#include "server/sources/routes.h"
#include "server/tenant/tenant.h"
#include "server/upstream/account.h"
#include "server/upstream/middleware.h"

namespace qel::app {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// These three handlers are thin coroutine adapters over the own:: answers.
awaitable<Response> health_route(Request&) { co_return own::health(); }

awaitable<Response> config_route(AppStatePtr state, Request& req) {
  auto name = router::path_param(req, "name");
  // When the name parameter cannot be read, the extractor's own error response is returned and
  // get_config is not called.
  if (!name) co_return std::move(name.error());
  co_return own::get_config(state->config_dir, *name);
}

awaitable<Response> fallback_route(Request& req) { co_return own::api_fallback(req); }

}  // namespace

// Each group holds the routes of one concern, in the order of the route table.

router::RouteGroup routes_footprint(const AppStatePtr& state) {
  // The context is built once per router build and shared by every request this handler serves. It
  // carries the state's fields, not the state pointer.
  auto context = std::make_shared<const footprint::FootprintContext>(footprint::FootprintContext{
      .config_dir = state->config_dir,
      .chart_source = state->chart_source,
      .sources_10s = state->sources_10s,
      .candles = state->candles,
      .archive = state->footprint_archive,
      .archived_marks = state->archived_marks,
  });
  router::RouteGroup g;
  g.get("/api/footprint", footprint::footprint_handler(std::move(context)));
  return g;
}

// Needs no state: the account routes come whole from the upstream module and are merged without a
// layer.
router::RouteGroup routes_account(const AppStatePtr&) { return upstream::account_routes(); }

router::RouteGroup routes_core(const AppStatePtr& state) {
  router::RouteGroup g;
  g.get("/api/health", health_route);
  g.get("/api/sources", sources::get_sources(std::make_shared<const sources::SourcesContext>(
                            sources::SourcesContext{.recorder_status_path = state->recorder_status_path, .now_ns = {}})));
  history::add_history_routes(g, state->history);  // /api/funding, /api/basis
  g.get("/api/venues", sources::get_venues(state->census_dirs));
  g.get("/api/timeframe", footprint::bar_clock_handler());
  // notify_routes_state makes a new route state on each call. This feed route and the settings
  // routes in routes_plan_notify therefore hold separate objects over the same shared feed, flags
  // and directories.
  notify::add_feed_route(g, notify_routes_state(*state));  // /api/notifications
  return g;
}

router::RouteGroup routes_plan_notify(const AppStatePtr& state) {
  router::RouteGroup g;
  chart_docs::add_chart_doc_routes(g, std::make_shared<const chart_docs::ChartDocsContext>(chart_docs::ChartDocsContext{
                                          .plan = state->plan_doc,
                                          .canvas = state->canvas_doc,
                                          .now_ms = {},
                                      }));
  notify::add_notify_settings_routes(g, notify_routes_state(*state));  // /api/notify/...
  return g;
}

router::RouteGroup routes_journal(const AppStatePtr& state) { return journal::journal_routes(state->work_dir); }

router::RouteGroup routes_config(const AppStatePtr& state) {
  router::RouteGroup g;
  // The lambda holds its own copy of the AppStatePtr, so the state lives as long as this handler
  // does.
  g.get("/api/config/{name}", [state](Request& req) { return config_route(state, req); });
  return g;
}

router::RouteGroup routes_trading(const AppStatePtr& state) {
  // The execution and auto-risk routes are copied into this positions group. All three then sit
  // behind the single require_local_trading slot when merged.
  router::RouteGroup g = positions::trading_routes(std::make_shared<const positions::TradingState>(positions::TradingState{
      .data_dir = state->data_dir,
      .config_dir = state->config_dir,
      .risk_brackets_path = state->risk_brackets_path,
      .now_ms = {},
  }));
  const router::RouteGroup execution = execution::execution_routes(std::make_shared<const execution::ExecutionRoutesState>(
      execution::ExecutionRoutesState{.config = state->execution, .data_dir = state->data_dir, .now_ms = {}}));
  for (const router::Route& r : execution.routes()) g.route(r.method, r.pattern, r.handler);
  const router::RouteGroup auto_risk = auto_risk::auto_risk_routes(auto_risk_context(*state));
  for (const router::Route& r : auto_risk.routes()) g.route(r.method, r.pattern, r.handler);
  return g;
}

router::RouteGroup routes_assistant(const AppStatePtr& state) {
  return assistant::assistant_routes(std::make_shared<const assistant::AssistantContext>(
      assistant::AssistantContext{.provider = state->assistant, .config_dir = state->config_dir}));
}

router::RouteGroup routes_calendar(const AppStatePtr& state) {
  router::RouteGroup g;
  g.get("/api/calendar", calendar::get_calendar(std::make_shared<const calendar::CalendarRouteContext>(
                             calendar::CalendarRouteContext{.data_dir = state->data_dir, .now = {}})));
  return g;
}

RouterLayers default_router_layers() {
  return RouterLayers{
      .require_signed_in = tenant::require_signed_in,
      .require_own_installation = tenant::require_own_installation,
      .require_local_trading = tenant::require_local_trading,
      .upstream_middleware = upstream::upstream_middleware(),
  };
}

http::Handler build_router(const AppStatePtr& state, const std::filesystem::path& ui_dir,
                           const std::filesystem::path& index_file, const RouterOptions& options) {
  const RouterLayers& layers = options.layers;
  router::Router r;
  r.merge(routes_footprint(state));
  r.merge(routes_account(state));
  r.merge(routes_core(state));
  // Groups merged without a layer argument are open to any request that passes the global layers.
  // The three layered groups get default_router_layers' tenant checks unless the options replace
  // them.
  r.merge(routes_plan_notify(state), layers.require_signed_in);
  r.merge(routes_journal(state), layers.require_own_installation);
  r.merge(routes_config(state), layers.require_signed_in);
  r.merge(routes_trading(state), layers.require_local_trading);
  r.merge(routes_assistant(state));
  r.merge(routes_calendar(state));
  if (options.extra_routes) options.extra_routes(r);
  // Any method on an /api/ path that no route matched reaches fallback_route. An API miss
  // therefore gets an API answer rather than the UI's index file.
  r.route(std::string(router::kAnyMethod), "/api/{*rest}", fallback_route);
  r.fallback(router::ui_file_service(ui_dir, index_file));

  // Each with_layer wraps the handler built so far, so a layer added later sees a request earlier.
  // The resulting order is the Host check, then the slow-request layer, then HTML no-cache, then
  // the data-server middleware.
  http::Handler h = r.build();
  // An empty data-server slot is skipped instead of being wrapped.
  if (layers.upstream_middleware) h = router::with_layer(layers.upstream_middleware, std::move(h));
  h = router::with_layer(router::html_no_cache_layer(), std::move(h));
  h = router::with_layer(router::slow_request_layer(), std::move(h));
  // Outermost, so a request with an unaccepted Host reaches no layer or route.
  return http::with_host_check(std::move(h));
}

}  // namespace qel::app
