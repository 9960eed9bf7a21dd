#pragma once
// The protective stop: the position's resting TP/SL order at the execution venue, read
// (pending_stops), placed or moved (place_or_modify_stop) and shown (protective_order_view).
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "account/records.h"
#include "json/reader.h"
#include "server/execution/gate.h"
#include "server/execution/position.h"

namespace qel::execution {

using account::OrderOutcome;
using account::ProtectiveOrder;
using account::ProtectiveOrderRead;
using account::TriggerKind;

// Reads the resting TP/SL of the position at the execution venue (no opt-in needed); at most
// one request.
boost::asio::awaitable<ProtectiveOrderRead> pending_stops(const ExecutionConfig& config, VenuePosition position,
                                                          std::int64_t now_ms);

// Places the stop, or moves the resting one, behind the gate. Blofin: cancel then place (the
// size rounded up to whole contracts); Bitunix: one place or modify request.
boost::asio::awaitable<OrderOutcome> place_or_modify_stop(const ExecutionConfig& config, VenuePosition position,
                                                          double stop_price, TriggerKind trigger,
                                                          std::optional<ProtectiveOrder> resting,
                                                          std::string client_id, std::int64_t now_ms);

// {"state":"none"}, {"state":"unreadable","detail"}, {"state":"order","order":{...}}.
Json protective_order_view(const ProtectiveOrderRead& read);

// The Blofin TP/SL size of a position of `contracts`: snapped to 1e-9, rounded up to whole
// contracts ("1" for 0.4, "3" for 2.4 and 2.5); none when it is not a positive number.
std::optional<std::string> blofin_stop_size(double contracts);

inline constexpr std::string_view kStopSizeRefusal =
    "The position size reported by the venue is not a positive number, so no stop was sent.";

}  // namespace qel::execution
