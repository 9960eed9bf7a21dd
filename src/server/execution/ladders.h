#pragma once
// Order ladders: a rung built from a side, a price and a notional in the venue's own unit, the
// placement of a ladder behind the gate, and the sentences that explain every outcome.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/records.h"
#include "server/execution/gate.h"

namespace qel::execution {

using account::OrderOutcome;
using account::OrderRung;
using account::OrderSide;

// One limit rung, or none when price or notional is not a positive finite number or the size
// makes no whole lot (0.0001 BTC) at the venue.
std::optional<OrderRung> build_venue_order(TradingVenue venue, OrderSide side, double price, double notional,
                                           std::string_view client_id, bool reduce_only);

// Exactly one outcome per rung, in ladder order. Paper, or live without the opt-in: every rung
// Blocked and nothing sent. Blofin: one batch request; Bitunix: one request per rung, the rest
// held back once an outcome is unknown.
boost::asio::awaitable<std::vector<OrderOutcome>> place_orders(std::vector<OrderRung> rungs, std::string base_url,
                                                               std::int64_t now, const ExecutionConfig& config,
                                                               VenueCredentials credentials, bool opt_in,
                                                               SafetyMode mode, TradingVenue venue);

// "{label} {mode} ({base url})": where a Sent ladder went.
std::string sent_venue_text(TradingVenue venue, SafetyMode mode, std::string_view base_url);
// The Sent outcome of a placement.
ExecutionOutcome sent_outcome(const ExecutionTarget& target, TradingVenue venue, std::vector<OrderOutcome> rungs);

std::string describe_execution_outcome(const ExecutionOutcome& outcome);
std::string describe_order_outcome(const OrderOutcome& outcome);
// The explanation of a refusal code at the venue that executed, or "".
std::string_view refusal_explanation(TradingVenue exec, std::string_view code);

}  // namespace qel::execution
