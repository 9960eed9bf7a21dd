/*
 * Reads and sets the protective stop on the open position at the configured venue. Reads resolve a
 * read target and writes resolve an execution target; each then branches to the Blofin or Bitunix
 * account call. Blofin stops are sized in whole contracts from the position's size, while Bitunix
 * stops are attached to the venue's position id. A resting take-profit is carried into the new
 * stop, so changing the stop keeps it. protective_order_view turns a read into JSON with a state
 * of none, unreadable or order.
 */
#include "server/execution/stop.h"

#include <cmath>

#include "account/bitunix/bitunix.h"
#include "account/blofin/blofin.h"
#include "json/plain_number.h"
#include "server/execution/ladders.h"

namespace qel::execution {

using boost::asio::awaitable;

// A target error becomes an unreadable read carrying the error's message, not a report of no stop.
awaitable<ProtectiveOrderRead> pending_stops(const ExecutionConfig& config, VenuePosition position,
                                             std::int64_t now_ms) {
  const TradingVenue venue = read_execution_venue(config);
  auto target = resolve_read_target(config, venue);
  if (!target) co_return ProtectiveOrderRead::unreadable(target.error().message);
  if (venue == TradingVenue::Blofin)
    co_return co_await account::blofin_pending_stops(config.client, target->base_url, target->credentials,
                                                     position.instrument, now_ms);
  // Without the position id the read is unreadable rather than none, so a missing id is never
  // taken to mean no stop is resting.
  if (!position.venue_position_id)
    co_return ProtectiveOrderRead::unreadable("The venue reported no positionId, and Bitunix attaches the stop to it.");
  co_return co_await account::bitunix_pending_stops(config.client, target->base_url, target->credentials,
                                                    position.instrument, *position.venue_position_id, now_ms);
}

// Example: 1.3 snaps to 1.3 and rounds up to "2". Zero, negative and NaN sizes return nothing
// before any rounding.
std::optional<std::string> blofin_stop_size(double contracts) {
  if (!std::isfinite(contracts) || !(contracts > 0)) return std::nullopt;
  // To the nearest 1e-9 first, so 2.0000000001 reported for 2 is 2, then up to whole contracts:
  // a reduce-only stop may close more than the position, never leave part of it bare.
  const double snapped = std::nearbyint(contracts * 1e9) / 1e9;
  // A size below half of 1e-9, such as 1e-12, snaps to zero and is refused here.
  if (!(snapped > 0)) return std::nullopt;
  return format_fixed(std::ceil(snapped), 0);
}

awaitable<OrderOutcome> place_or_modify_stop(const ExecutionConfig& config, VenuePosition position, double stop_price,
                                             TriggerKind trigger, std::optional<ProtectiveOrder> resting,
                                             std::string client_id, std::int64_t now_ms) {
  const TradingVenue venue = read_execution_venue(config);
  auto target = resolve_execution_target(config, venue);
  // Checked before the price, so a blocked target's message takes precedence over a bad stop
  // price.
  if (!target) co_return OrderOutcome::blocked(describe_execution_outcome(target.error()));
  // NaN fails the comparison as well as being caught by isfinite; zero and negative prices are
  // refused.
  if (!std::isfinite(stop_price) || !(stop_price > 0))
    co_return OrderOutcome::blocked("The stop price is not a positive number, so no stop was sent.");
  // The stop price is sent to one decimal, for example 59999.96 becomes "60000.0".
  const std::string stop = format_fixed(stop_price, 1);
  const std::string cid = account::venue_client_id(client_id);
  if (venue == TradingVenue::Blofin) {
    auto size = blofin_stop_size(position.size);
    if (!size) co_return OrderOutcome::blocked(std::string(kStopSizeRefusal));
    std::optional<std::string> take_profit;
    // The resting take-profit is carried over, and the resting order's id is passed so that the
    // venue call can replace that order.
    if (resting && resting->take_profit) take_profit = format_fixed(*resting->take_profit, 1);
    std::optional<std::string> resting_id;
    if (resting) resting_id = resting->order_id;
    co_return co_await account::blofin_replace_stop(config.client, target->base_url, target->credentials,
                                                    position.instrument, position.side == PositionSide::Short, *size,
                                                    stop, take_profit, cid, resting_id, now_ms);
  }
  // The Bitunix take-profit keeps its own trigger kind as a flag, where true means the last price.
  std::optional<account::BitunixTakeProfit> take_profit;
  if (resting && resting->take_profit)
    take_profit = account::BitunixTakeProfit{format_fixed(*resting->take_profit, 1),
                                             resting->take_profit_trigger == TriggerKind::Last};
  // resting.has_value tells the call whether a stop already rests; the position id is passed as an
  // optional and is not checked here.
  co_return co_await account::bitunix_set_stop(config.client, target->base_url, target->credentials,
                                               position.instrument, position.venue_position_id, stop,
                                               trigger == TriggerKind::Last, take_profit, resting.has_value(), cid,
                                               now_ms);
}

namespace {
// Local overload for optional values: absent or non-finite both become null.
Json number_or_null(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}
}  // namespace

// Fills only the branch that matches, so an order read also carries the order id, both trigger
// names and the size.
Json protective_order_view(const ProtectiveOrderRead& read) {
  Json o = Json::object();
  if (read.is_none()) {
    o["state"] = "none";
  } else if (const auto* u = read.unreadable_if()) {
    o["state"] = "unreadable";
    o["detail"] = u->detail;
  } else if (const auto* p = read.order_if()) {
    o["state"] = "order";
    Json inner = Json::object();
    inner["order_id"] = p->order_id;
    inner["stop"] = number_or_null(p->stop);
    inner["stop_trigger"] = std::string(account::trigger_kind_name(p->stop_trigger));
    inner["take_profit"] = number_or_null(p->take_profit);
    inner["take_profit_trigger"] = std::string(account::trigger_kind_name(p->take_profit_trigger));
    inner["size"] = number_or_null(p->size);
    o["order"] = std::move(inner);
  }
  return o;
}

}  // namespace qel::execution
