#pragma once
// The routes of this subsystem, for the server's core route group:
// GET "/api/funding" and GET "/api/basis".
#include <memory>

#include "server/history/state.h"
#include "server/router/router.h"

namespace qel::history {

void add_history_routes(router::RouteGroup& group, std::shared_ptr<HistoryState> state);

}  // namespace qel::history
