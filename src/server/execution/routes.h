#pragma once
// The execution routes of the trading group: GET /api/execution (where an order would go and
// whether it would be sent), POST /api/order (one limit order by hand) and POST
// /api/execution/arm (the runtime opt-in).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/decode.h"
#include "server/execution/gate.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"

namespace qel::execution {

struct ExecutionRoutesState {
  std::shared_ptr<const ExecutionConfig> config;
  std::filesystem::path data_dir;        // the tenants' stores
  std::function<std::int64_t()> now_ms;  // wall clock in ms since 1970 (0 before 1970)
};

// Request body of POST /api/order: an object, or an array of exactly the five values.
struct ManualOrder {
  std::string side;
  double price = 0;
  double notional = 0;
  std::string client_id;
  std::optional<bool> reduce_only;  // absent or null: false
};
bool json_decode(JsonDecoder& d, ManualOrder& out);

struct ArmRequest {
  bool armed = false;
};
constexpr auto json_record(JsonType<ArmRequest>) {
  return json_record_spec("ArmRequest", json_required("armed", &ArmRequest::armed));
}

// Whether the venue's keys are set up (keys shown only masked).
Json venue_readiness(const ExecutionConfig& config, TradingVenue venue);
Json execution_status(const ExecutionConfig& config);

boost::asio::awaitable<http::Response> get_execution(const ExecutionRoutesState& state, http::Request& req);
boost::asio::awaitable<http::Response> post_order(const ExecutionRoutesState& state, http::Request& req);
boost::asio::awaitable<http::Response> post_execution_arm(const ExecutionRoutesState& state, http::Request& req);

// The three routes over the state.
router::RouteGroup execution_routes(std::shared_ptr<const ExecutionRoutesState> state);

}  // namespace qel::execution
