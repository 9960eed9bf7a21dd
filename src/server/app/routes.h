#pragma once
// The complete router of the server: the route groups in their order, each behind its layer
// slot, the API's catch-all, the UI files, the global layers and the Host check outermost.
//
// A subsystem mounts its routes by adding them to its group function in routes.cpp; a route
// whose subsystem is not built is not mounted and falls to the catch-all. Handlers take what
// they need from the shared state in their route line, so that no subsystem depends on the
// start-up module.
#include <filesystem>
#include <functional>

#include "server/app/app_state.h"
#include "server/http/handler.h"
#include "server/router/router.h"

namespace qel::app {

// The layer slots. An empty slot lets requests through unchanged.
struct RouterLayers {
  router::Layer require_signed_in;         // plan/notification settings, settings files
  router::Layer require_own_installation;  // journal
  router::Layer require_local_trading;     // trading
  router::Layer upstream_middleware;       // global, innermost: the data-server layer
};

// The tenant layers of the three groups and the data-server layer.
RouterLayers default_router_layers();

router::RouteGroup routes_footprint(const AppStatePtr& state);
router::RouteGroup routes_account(const AppStatePtr& state);
router::RouteGroup routes_core(const AppStatePtr& state);
router::RouteGroup routes_plan_notify(const AppStatePtr& state);
router::RouteGroup routes_journal(const AppStatePtr& state);
router::RouteGroup routes_config(const AppStatePtr& state);
router::RouteGroup routes_trading(const AppStatePtr& state);
router::RouteGroup routes_assistant(const AppStatePtr& state);
router::RouteGroup routes_calendar(const AppStatePtr& state);

struct RouterOptions {
  RouterLayers layers = default_router_layers();
  // Extra routes merged after the groups and before the catch-all (test programs only).
  std::function<void(router::Router&)> extra_routes;
};

http::Handler build_router(const AppStatePtr& state, const std::filesystem::path& ui_dir,
                           const std::filesystem::path& index_file, const RouterOptions& options = {});

}  // namespace qel::app
