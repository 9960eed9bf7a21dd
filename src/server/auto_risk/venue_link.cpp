/*
 * Adapts the execution subsystem to the VenueOps interface and to the position copies the
 * automatic risk pass reads. Each value handed out keeps the execution layer's own record in a
 * std::any field, and the calls that take such a value back any_cast it to the exact type stored
 * there. So a HeldPosition, RestingOrder or ExecutionTargetView passed in must have been built by
 * this file's functions. Gate settings are read from the shared config on each call rather than
 * cached, and the position reader copies the polled slot without ever waiting inside its lock.
 */
#include "server/auto_risk/venue_link.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/execution/ladders.h"
#include "server/execution/position.h"
#include "server/execution/stop.h"

namespace qel::auto_risk {
namespace {

using boost::asio::awaitable;
using execution::ExecutionConfig;

// The gate's target together with the venue it was resolved for.
struct ResolvedTarget {
  execution::ExecutionTarget target;
  account::TradingVenue venue;
};

// Checks the outcome's predicates in this order; an outcome for which none of the three holds is
// reported as Blocked.
OrderVerdict::Kind verdict_kind(const account::OrderOutcome& o) {
  if (o.is_accepted()) return OrderVerdict::Kind::Accepted;
  if (o.is_refused()) return OrderVerdict::Kind::Refused;
  if (o.is_unknown()) return OrderVerdict::Kind::Unknown;
  return OrderVerdict::Kind::Blocked;
}

// Any side other than Short maps to Long. The whole venue position is kept in `venue` so
// venue_position can any_cast it back for later calls.
HeldPosition held_position_of(const execution::VenuePosition& p, std::string sentence) {
  HeldPosition h;
  h.plan.side = p.side == execution::PositionSide::Short ? PositionSide::Short : PositionSide::Long;
  h.plan.entry = p.entry;
  h.plan.mark = p.mark;
  h.plan.liquidation = p.liquidation;
  h.plan.updated_ms = p.updated_ms;
  h.size = p.size;
  h.size_unit = p.size_unit;
  h.sentence = std::move(sentence);
  h.view = execution::position_view(p);
  h.venue = p;
  return h;
}

class ExecutionVenueOps final : public VenueOps {
 public:
  explicit ExecutionVenueOps(std::shared_ptr<const ExecutionConfig> config) : config_(std::move(config)) {}

  // These three read the shared config on every call, so a changed safety mode, opt-in or venue
  // takes effect at once.
  std::string safety_mode() override {
    return std::string(account::safety_mode_name(execution::read_safety_mode(*config_)));
  }
  bool armed() override { return execution::has_runtime_opt_in(*config_); }
  bool execution_venue_is_blofin() override {
    return execution::read_execution_venue(*config_) == account::TradingVenue::Blofin;
  }

  // Sorts the execution read into an order with its stop and take-profit flag, unreadable with its
  // detail, or none; the view is filled in every case.
  awaitable<RestingOrder> pending_stops(const HeldPosition& position, std::int64_t now_ms) override {
    const auto read = co_await execution::pending_stops(*config_, venue_position(position), now_ms);
    RestingOrder out;
    out.view = execution::protective_order_view(read);
    if (const auto* order = read.order_if()) {
      out.kind = RestingOrder::Kind::Order;
      out.stop = order->stop;
      out.has_take_profit = order->take_profit.has_value();
      out.venue = *order;
    } else if (const auto* bad = read.unreadable_if()) {
      out.kind = RestingOrder::Kind::Unreadable;
      out.detail = bad->detail;
    } else {
      out.kind = RestingOrder::Kind::None;
    }
    co_return out;
  }

  awaitable<OrderVerdict> place_or_modify_stop(const HeldPosition& position, const RestingOrder* resting, double price,
                                               StopTrigger trigger, std::string client_id,
                                               std::int64_t now_ms) override {
    // Only a resting order of Kind::Order is handed on, and its venue field must hold an
    // account::ProtectiveOrder as pending_stops stores it, or any_cast throws std::bad_any_cast; a
    // null pointer or any other kind passes an empty optional.
    std::optional<account::ProtectiveOrder> order;
    if (resting && resting->kind == RestingOrder::Kind::Order)
      order = std::any_cast<account::ProtectiveOrder>(resting->venue);
    // StopTrigger::Last maps to the last-price trigger; every other value maps to the mark
    // trigger.
    const auto outcome = co_await execution::place_or_modify_stop(
        *config_, venue_position(position), price,
        trigger == StopTrigger::Last ? account::TriggerKind::Last : account::TriggerKind::Mark, std::move(order),
        std::move(client_id), now_ms);
    co_return OrderVerdict{verdict_kind(outcome), execution::describe_order_outcome(outcome), outcome};
  }

  Expected<ExecutionTargetView, std::string> resolve_execution_target() override {
    // The venue is read once, so the view's flag, label and mode describe the same venue the
    // target was resolved for, even if the config changes meanwhile.
    const account::TradingVenue venue = execution::read_execution_venue(*config_);
    auto target = execution::resolve_execution_target(*config_, venue);
    if (!target) return unexpected(execution::describe_execution_outcome(target.error()));
    ExecutionTargetView view;
    view.blofin = venue == account::TradingVenue::Blofin;
    view.label = std::string(account::venue_label(venue));
    view.mode = std::string(account::safety_mode_name(target->mode));
    view.base_url = target->base_url;
    view.venue = ResolvedTarget{std::move(*target), venue};
    return view;
  }

  awaitable<CloseReport> place_orders(const ExecutionTargetView& view, const CloseRung& rung,
                                      std::int64_t now_ms) override {
    // The reference any_cast throws std::bad_any_cast unless `venue` holds a ResolvedTarget, so
    // the view must come from resolve_execution_target.
    const auto& resolved = std::any_cast<const ResolvedTarget&>(view.venue);
    account::OrderRung order;
    order.symbol = rung.symbol;
    order.side = rung.buy ? account::OrderSide::Buy : account::OrderSide::Sell;
    order.price = rung.price;
    order.size = rung.size;
    order.size_unit = rung.size_unit;
    order.client_id = account::venue_client_id(rung.client_id);
    order.reduce_only = rung.reduce_only;
    order.ioc = rung.ioc;
    const execution::ExecutionTarget& t = resolved.target;
    std::vector<account::OrderRung> rungs;
    rungs.push_back(std::move(order));
    auto outcomes = co_await execution::place_orders(std::move(rungs), t.base_url, now_ms, *config_, t.credentials,
                                                     t.opt_in, t.mode, resolved.venue);
    bool accepted = false;
    // True when any outcome was accepted; an empty outcome list leaves it false.
    for (const auto& o : outcomes) accepted = accepted || o.is_accepted();
    const auto sent = execution::sent_outcome(t, resolved.venue, std::move(outcomes));
    co_return CloseReport{accepted, execution::describe_execution_outcome(sent)};
  }

  std::string describe_skipped(const std::string& reason) override {
    return execution::describe_execution_outcome(account::ExecutionOutcome::skipped(reason));
  }

 private:
  // Returns a copy of the record held_position_of stored; throws std::bad_any_cast if `venue`
  // holds another type.
  static execution::VenuePosition venue_position(const HeldPosition& h) {
    return std::any_cast<execution::VenuePosition>(h.venue);
  }

  std::shared_ptr<const ExecutionConfig> config_;
};

}  // namespace

std::shared_ptr<VenueOps> execution_venue_ops(std::shared_ptr<const ExecutionConfig> config) {
  return std::make_shared<ExecutionVenueOps>(std::move(config));
}

PositionReadCopy position_read_copy(const execution::PolledPosition& polled) {
  PositionReadCopy out;
  out.read_at_ms = polled.read_at_ms;
  // The sentence is made first so a Position copy carries the same text both in the read and in
  // its held position.
  out.sentence = execution::describe_position_read(polled.read);
  if (const auto* p = polled.read.position_if()) {
    out.kind = PositionReadCopy::Kind::Position;
    out.position = held_position_of(*p, out.sentence);
  } else if (polled.read.is_no_position()) {
    out.kind = PositionReadCopy::Kind::NoPosition;
  } else {
    // Any read that is neither a position nor a plain no-position is reported as Failed.
    out.kind = PositionReadCopy::Kind::Failed;
  }
  return out;
}

std::function<awaitable<std::optional<PositionReadCopy>>()> polled_position_reader(
    std::shared_ptr<execution::PolledSlot> slot) {
  return [slot]() -> awaitable<std::optional<PositionReadCopy>> {
    std::optional<execution::PolledPosition> copy;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
      // The poll holds the lock only to replace the read: give it a turn rather than queue a
      // waiter in the lock, which would outlive a runtime that stops meanwhile.
      if (auto guard = slot->try_lock()) {
        // Copies the slot's value while the guard lives; the lock is released when the guard
        // leaves scope at the break.
        copy = **guard;
        break;
      }
      // Yields one turn to other handlers on the same executor, letting the poll finish its
      // replacement before the next try.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    if (!copy) co_return std::nullopt;
    co_return position_read_copy(*copy);
  };
}

}  // namespace qel::auto_risk
