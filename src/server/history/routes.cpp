/*
 * Registers both GET routes on the group. Each handler captures the shared state by shared_ptr, so
 * the state lives at least as long as the routes.
 */
#include "server/history/routes.h"

#include "server/history/basis.h"
#include "server/history/funding_history.h"

namespace qel::history {

void add_history_routes(router::RouteGroup& group, std::shared_ptr<HistoryState> state) {
  group.get("/api/funding", [state](http::Request&) { return get_funding(*state); });
  group.get("/api/basis", [state](http::Request& req) { return get_basis(*state, req); });
}

}  // namespace qel::history
