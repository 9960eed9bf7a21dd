#pragma once
// A venue for the automatic risk pass and the manual stop: it keeps the protective orders that
// rest on it (id -> stop price), records every call and answers from a script. A send can be
// parked until the test lets it go, to order it against another sender.
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/auto_risk/venue_ops.h"

namespace qel::auto_risk::test {

class FakeVenue final : public VenueOps {
 public:
  struct StopCall {
    double price = 0;
    StopTrigger trigger = StopTrigger::Mark;
    std::string client_id;
    std::optional<std::string> resting_id;  // the order handed as resting
    std::int64_t now_ms = 0;
  };

  std::string mode = "paper";
  bool is_armed = false;
  bool blofin = false;

  // The protective orders resting at the venue; the lowest id is the one a read finds.
  std::map<int, double> orders;
  int next_id = 1;
  std::optional<std::string> unreadable;  // a read answers this detail instead

  // The answer of a stop send; Accepted applies it to `orders`.
  OrderVerdict::Kind stop_verdict = OrderVerdict::Kind::Accepted;
  std::string stop_sentence = "The venue accepted the order (order 7).";
  // The answer of the gate for a close, and of the close itself.
  std::optional<std::string> gate_refusal;
  CloseReport close_report{true, "1 of 1 rungs were accepted on Bitunix live (http://127.0.0.1:1)."};

  std::vector<StopCall> stop_calls;
  std::vector<CloseRung> close_calls;
  int reads = 0;

  // Parking: while `park_next` is set, the next stop send waits until release() before it acts.
  bool park_next = false;
  bool parked = false;

  std::string safety_mode() override { return mode; }
  bool armed() override { return is_armed; }
  bool execution_venue_is_blofin() override { return blofin; }

  boost::asio::awaitable<RestingOrder> pending_stops(const HeldPosition&, std::int64_t) override {
    ++reads;
    RestingOrder r;
    if (unreadable) {
      r.kind = RestingOrder::Kind::Unreadable;
      r.detail = *unreadable;
      r.view = Json{{"state", "unreadable"}, {"detail", *unreadable}};
      co_return r;
    }
    if (orders.empty()) {
      r.kind = RestingOrder::Kind::None;
      r.view = Json{{"state", "none"}};
      co_return r;
    }
    const auto& [id, price] = *orders.begin();
    r.kind = RestingOrder::Kind::Order;
    r.stop = price;
    r.view = Json{{"state", "order"}, {"order", Json{{"order_id", std::to_string(id)}, {"stop", price}}}};
    r.venue = std::to_string(id);
    co_return r;
  }

  boost::asio::awaitable<OrderVerdict> place_or_modify_stop(const HeldPosition&, const RestingOrder* resting,
                                                            double price, StopTrigger trigger, std::string client_id,
                                                            std::int64_t now_ms) override {
    StopCall call{price, trigger, std::move(client_id), std::nullopt, now_ms};
    if (resting) call.resting_id = std::any_cast<std::string>(resting->venue);
    stop_calls.push_back(call);
    if (park_next) {
      park_next = false;
      parked = true;
      co_await gate_.async_receive(boost::asio::use_awaitable);
      parked = false;
    }
    if (stop_verdict == OrderVerdict::Kind::Accepted) {
      // A move replaces the order it was handed (when it still rests); a placement adds one.
      if (call.resting_id) orders.erase(std::stoi(*call.resting_id));
      orders[next_id++] = price;
    }
    co_return OrderVerdict{stop_verdict, stop_sentence, {}};
  }

  Expected<ExecutionTargetView, std::string> resolve_execution_target() override {
    if (gate_refusal) return unexpected(*gate_refusal);
    return ExecutionTargetView{blofin, blofin ? "Blofin" : "Bitunix", mode, "http://127.0.0.1:1", {}};
  }

  boost::asio::awaitable<CloseReport> place_orders(const ExecutionTargetView&, const CloseRung& rung,
                                                   std::int64_t) override {
    close_calls.push_back(rung);
    co_return close_report;
  }

  std::string describe_skipped(const std::string& reason) override { return "Execution was skipped. " + reason; }

  void release() { gate_.try_send(boost::system::error_code{}); }

  int writes() const { return static_cast<int>(stop_calls.size() + close_calls.size()); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_{
      boost::asio::system_executor(), 1};
};

}  // namespace qel::auto_risk::test
