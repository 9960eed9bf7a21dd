#pragma once
// What the automatic risk pass and the manual stop use of the venue account and the execution
// gate, as one interface: the real one goes through the venue clients behind the gate, tests
// give a fake that records every call and answers from a script. The values here are what
// those callers read; each carries the venue's own record along (`venue`) for the calls that
// hand it back.
#include <any>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "analysis/auto_risk/planner.h"
#include "core/expected.h"
#include "json/writer.h"

namespace qel::auto_risk {

// The venue's open position.
struct HeldPosition {
  PlanPosition plan;      // side, entry, mark, liquidation, updated_ms
  double size = 0;        // in size_unit
  std::string size_unit;  // "contracts" at Blofin (0.001 BTC each), "BTC" at Bitunix
  std::string sentence;   // the read's sentence for the operator
  Json view;              // the position as the page shows it
  std::any venue;         // the venue's own record
};

// The last venue position read, copied out of the shared state.
struct PositionReadCopy {
  enum class Kind : std::uint8_t { Position, NoPosition, Failed };
  std::int64_t read_at_ms = 0;
  Kind kind = Kind::Failed;
  std::optional<HeldPosition> position;  // Position
  std::string sentence;                  // the read's sentence
};

// The protective (TP/SL) order resting at the venue for the position.
struct RestingOrder {
  enum class Kind : std::uint8_t { Order, None, Unreadable };
  Kind kind = Kind::None;
  std::optional<double> stop;         // Order: its stop price when it has one
  bool has_take_profit = false;       // Order
  std::string detail;                 // Unreadable
  Json view;                          // the order as the page shows it
  std::any venue;                     // the venue's own record of the order
};

// The planner's view of a resting order.
RestingStop resting_stop_of(const RestingOrder& order);

// The outcome of one order or stop at the venue.
struct OrderVerdict {
  enum class Kind : std::uint8_t { Accepted, Refused, Unknown, Blocked };
  Kind kind = Kind::Blocked;
  std::string sentence;  // the operator's sentence of the outcome
  std::any venue;        // the venue's own outcome
};

// Where orders may go, as the gate resolved it.
struct ExecutionTargetView {
  bool blofin = false;    // else Bitunix
  std::string label;      // "Blofin", "Bitunix"
  std::string mode;       // "paper", "testnet", "live"
  std::string base_url;
  std::any venue;         // the gate's own target
};

// One reduce-only, immediate-or-cancel close.
struct CloseRung {
  std::string symbol;     // "BTC-USDT", "BTCUSDT"
  bool buy = false;       // the side opposite to the position
  std::string price;      // one decimal
  std::string size;
  std::string size_unit;  // "contracts", "BTC"
  std::string client_id;
  bool reduce_only = true;
  bool ioc = true;
};

// The outcome of a close as one sentence, and whether any order of it was accepted.
struct CloseReport {
  bool accepted = false;
  std::string sentence;
};

class VenueOps {
 public:
  virtual ~VenueOps() = default;

  // The gate's settings, read afresh on every call.
  virtual std::string safety_mode() = 0;  // "paper", "testnet", "live"
  virtual bool armed() = 0;               // the runtime opt-in
  virtual bool execution_venue_is_blofin() = 0;

  // The resting TP/SL order of the position (read in every mode).
  virtual boost::asio::awaitable<RestingOrder> pending_stops(const HeldPosition& position, std::int64_t now_ms) = 0;
  // Places the stop, or moves the resting one; blocked by the gate without sending.
  virtual boost::asio::awaitable<OrderVerdict> place_or_modify_stop(const HeldPosition& position,
                                                                    const RestingOrder* resting, double price,
                                                                    StopTrigger trigger, std::string client_id,
                                                                    std::int64_t now_ms) = 0;
  // The gate's target for orders, or the sentence of its refusal.
  virtual Expected<ExecutionTargetView, std::string> resolve_execution_target() = 0;
  // Sends one close to the target and tells its outcome.
  virtual boost::asio::awaitable<CloseReport> place_orders(const ExecutionTargetView& target, const CloseRung& rung,
                                                           std::int64_t now_ms) = 0;
  // The sentence of a close that was not sent for `reason`.
  virtual std::string describe_skipped(const std::string& reason) = 0;
};

}  // namespace qel::auto_risk
