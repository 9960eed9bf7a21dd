#pragma once
// The account poll: reads the open position of the traded instrument at the execution venue
// every period and stores the whole read, with the time it was made, into the shared state.
// It resolves the venue, keys and host as the stop read does (no opt-in needed).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/execution/gate.h"
#include "server/execution/position.h"
#include "server/own/async_lock.h"

namespace qel::execution {

inline constexpr std::string_view kBlofinPositionsPath = "/api/v1/account/positions?instId=BTC-USDT";
inline constexpr std::string_view kBitunixPositionsPath = "/api/v1/futures/position/get_pending_positions";

using PolledSlot = own::AsyncLocked<std::optional<PolledPosition>>;

// The answers of the two position listings.
PositionRead read_blofin_positions(std::string_view text);
PositionRead read_bitunix_positions(std::string_view text);

// One signed read of the position at `base_url` (transport failure: Unreachable).
boost::asio::awaitable<PositionRead> read_venue_position(std::shared_ptr<platform::HttpClient> client,
                                                         TradingVenue venue, std::string base_url,
                                                         VenueCredentials credentials, std::int64_t now_ms);

struct PositionPollSettings {
  std::shared_ptr<const ExecutionConfig> config;
  std::shared_ptr<PolledSlot> slot;
  std::chrono::milliseconds period{5000};
  bool offline = false;  // QEL_OFFLINE: only overridden base URLs are read
  std::function<std::int64_t()> now_ms;  // wall clock in ms since 1970
  // Waits between cycles; false ends the task.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> sleep;
};

// One cycle: true when a read was stored.
boost::asio::awaitable<bool> poll_venue_position_once(const PositionPollSettings& settings);
// Cycles every period until `sleep` answers false.
boost::asio::awaitable<void> venue_position_poll_task(PositionPollSettings settings);

}  // namespace qel::execution
