#pragma once
// The trading routes: GET and POST /api/positions, POST /api/position/size and GET /api/trades.
// Start-up merges trading_routes() into the router behind the trading layer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"

namespace qel::positions {

// What the trading routes read of the shared state.
struct TradingState {
  std::filesystem::path data_dir;            // tenants' stores
  std::filesystem::path config_dir;          // "weights.toml"
  std::filesystem::path risk_brackets_path;  // from locate_risk_brackets at start-up
  // Wall clock in whole ms since 1970 UTC (0 before 1970); wall_clock_ms unless a test gives one.
  std::function<std::int64_t()> now_ms;
};
using TradingStatePtr = std::shared_ptr<const TradingState>;

boost::asio::awaitable<http::Response> get_positions(const TradingState& state, http::Request& req);
boost::asio::awaitable<http::Response> post_positions(const TradingState& state, http::Request& req);
boost::asio::awaitable<http::Response> post_position_size(const TradingState& state, http::Request& req);
boost::asio::awaitable<http::Response> get_trades(const TradingState& state, http::Request& req);

// The four routes over the state.
router::RouteGroup trading_routes(TradingStatePtr state);

}  // namespace qel::positions
