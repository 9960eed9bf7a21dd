#pragma once
// The records every part of order execution passes to the others: the safety mode and the
// venue of execution, one order of a ladder, the outcome of one order and of one placement,
// and the resting protective order as the venue lists it; with their debug notation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel::account {

enum class SafetyMode : std::uint8_t { Paper = 0, Testnet = 1, Live = 2 };
// "paper", "testnet", "live".
std::string_view safety_mode_name(SafetyMode mode);

// Bitunix is the default venue. Not the trade feeds' `Venue`.
enum class TradingVenue : std::uint8_t { Blofin = 0, Bitunix = 1 };
// "blofin" / "bitunix" (JSON values) and "Blofin" / "Bitunix" (messages, debug form).
std::string_view venue_id(TradingVenue venue);
std::string_view venue_label(TradingVenue venue);
std::string debug_trading_venue(TradingVenue venue);
// "BTC-USDT" at Blofin, "BTCUSDT" at Bitunix.
std::string_view venue_instrument(TradingVenue venue);
// The unit of an order's size: "contracts" at Blofin (0.001 BTC each), "BTC" at Bitunix.
std::string_view venue_size_unit(TradingVenue venue);

// One venue's API keys, held only for one operation; never logged or stored.
struct VenueCredentials {
  std::string api_key;
  std::string api_secret;
  std::string passphrase;                // Blofin only; may be empty
  std::optional<std::string> broker_id;  // Blofin only
};

enum class OrderSide : std::uint8_t { Buy = 0, Sell = 1 };

struct OrderRung {
  std::string symbol;
  OrderSide side = OrderSide::Buy;
  std::string price;      // decimal text, USDT
  std::string size;       // decimal text, in size_unit
  std::string size_unit;  // "contracts" or "BTC"
  std::string client_id;  // ASCII letters and digits, at most 32
  bool reduce_only = false;
  bool ioc = false;
};

// The client order id a venue is sent: the ASCII letters and digits of `text`, in order, at
// most the first 32 of them (possibly empty).
std::string venue_client_id(std::string_view text);

// The outcome of one order at the venue.
struct OrderOutcome {
  struct Accepted {
    std::string order_id;
    std::string client_id;
  };
  struct Refused {
    std::string code;
    std::string message;
  };
  struct Unknown {  // no verdict could be read; the order may rest at the venue
    std::string detail;
  };
  struct Blocked {  // not sent
    std::string reason;
  };
  std::variant<Accepted, Refused, Unknown, Blocked> v;

  static OrderOutcome accepted(std::string order_id, std::string client_id) {
    return {Accepted{std::move(order_id), std::move(client_id)}};
  }
  static OrderOutcome refused(std::string code, std::string message) {
    return {Refused{std::move(code), std::move(message)}};
  }
  static OrderOutcome unknown(std::string detail) { return {Unknown{std::move(detail)}}; }
  static OrderOutcome blocked(std::string reason) { return {Blocked{std::move(reason)}}; }

  bool is_accepted() const { return std::holds_alternative<Accepted>(v); }
  bool is_refused() const { return std::holds_alternative<Refused>(v); }
  bool is_unknown() const { return std::holds_alternative<Unknown>(v); }
  bool is_blocked() const { return std::holds_alternative<Blocked>(v); }
  const Accepted* accepted_if() const { return std::get_if<Accepted>(&v); }
  const Refused* refused_if() const { return std::get_if<Refused>(&v); }
  const Unknown* unknown_if() const { return std::get_if<Unknown>(&v); }
  const Blocked* blocked_if() const { return std::get_if<Blocked>(&v); }
};

// The outcome of one placement.
struct ExecutionOutcome {
  struct Idle {};
  struct Blocked {  // the gate refused before anything was built or sent
    std::string reason;
  };
  struct Skipped {  // the gate was open but no order could be built
    std::string reason;
  };
  struct Sent {
    std::string venue;  // "{label} {mode} ({base url})"
    TradingVenue exec = TradingVenue::Bitunix;
    std::vector<OrderOutcome> rungs;
  };
  std::variant<Idle, Blocked, Skipped, Sent> v;

  static ExecutionOutcome idle() { return {Idle{}}; }
  static ExecutionOutcome blocked(std::string reason) { return {Blocked{std::move(reason)}}; }
  static ExecutionOutcome skipped(std::string reason) { return {Skipped{std::move(reason)}}; }
  static ExecutionOutcome sent(std::string venue, TradingVenue exec, std::vector<OrderOutcome> rungs) {
    return {Sent{std::move(venue), exec, std::move(rungs)}};
  }
  const Blocked* blocked_if() const { return std::get_if<Blocked>(&v); }
  const Skipped* skipped_if() const { return std::get_if<Skipped>(&v); }
  const Sent* sent_if() const { return std::get_if<Sent>(&v); }
};

// Debug notation: `Idle`, `Blocked { reason: "x" }`, `Sent { venue: "…", exec: Blofin,
// rungs: [Accepted { order_id: "…", client_id: "…" }] }`; texts quoted by debug_quote.
std::string debug_order_outcome(const OrderOutcome& outcome);
std::string debug_execution_outcome(const ExecutionOutcome& outcome);

// Which price fires a trigger; "mark" / "last" in JSON.
enum class TriggerKind : std::uint8_t { Mark = 0, Last = 1 };
std::string_view trigger_kind_name(TriggerKind kind);

// The resting TP/SL order as the venue lists it.
struct ProtectiveOrder {
  std::string order_id;                   // Blofin tpslId, Bitunix id
  std::optional<double> stop;             // present only when > 0
  TriggerKind stop_trigger = TriggerKind::Last;
  std::optional<double> take_profit;      // present only when > 0
  TriggerKind take_profit_trigger = TriggerKind::Last;
  std::optional<double> size;             // as the venue states it
};

// The outcome of reading the resting order. Unreadable is never "no order".
struct ProtectiveOrderRead {
  struct None {};
  struct Unreadable {
    std::string detail;
  };
  std::variant<None, Unreadable, ProtectiveOrder> v;

  static ProtectiveOrderRead none() { return {None{}}; }
  static ProtectiveOrderRead unreadable(std::string detail) { return {Unreadable{std::move(detail)}}; }
  static ProtectiveOrderRead order(ProtectiveOrder o) { return {std::move(o)}; }
  bool is_none() const { return std::holds_alternative<None>(v); }
  const Unreadable* unreadable_if() const { return std::get_if<Unreadable>(&v); }
  const ProtectiveOrder* order_if() const { return std::get_if<ProtectiveOrder>(&v); }
};

}  // namespace qel::account
