#pragma once
// One position event and its journal line ("positions.jsonl": one compact JSON object a line),
// both ways.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/decimal.h"
#include "core/expected.h"
#include "json/decode.h"

namespace qel::positions {

enum class Direction : std::uint8_t { Long, Short };
enum class Attempt : std::uint8_t { First, Second, Third };

// Where a fill or reduction came from. Anything but simulated makes the position real.
struct FillSource {
  enum class Kind : std::uint8_t { Operator, Simulated, Venue };
  Kind kind = Kind::Operator;
  std::string order_id;  // Venue only (may be empty)
  friend bool operator==(const FillSource&, const FillSource&) = default;
};

struct Opened {
  std::string instrument;
  Decimal stop;
  Direction direction = Direction::Long;
  Attempt attempt = Attempt::First;
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct Filled {
  FillSource source;
  Decimal price;
  double qty = 0;
  friend bool operator==(const Filled&, const Filled&) = default;
};
struct Reduced {
  std::string reason;
  std::optional<std::string> level_id;
  FillSource source;
  Decimal price;
  double qty = 0;
  friend bool operator==(const Reduced&, const Reduced&) = default;
};
struct StopMoved {
  std::string reason;
  Decimal stop;
  friend bool operator==(const StopMoved&, const StopMoved&) = default;
};
struct RetainerSpent {
  std::string trigger;
  friend bool operator==(const RetainerSpent&, const RetainerSpent&) = default;
};

using EventKind = std::variant<Opened, Filled, Reduced, StopMoved, RetainerSpent>;

struct PositionEvent {
  std::string position_id;
  std::int64_t at_ms = 0;
  EventKind kind;
  friend bool operator==(const PositionEvent&, const PositionEvent&) = default;
};

// "opened", "filled", "reduced", "stop-moved", "retainer-spent".
std::string_view event_kind_text(const EventKind& kind);
std::string_view direction_text(Direction d);
std::string_view attempt_text(Attempt a);

// The on-disk form of one event; keys in this order, absent fields omitted.
struct Line {
  std::string position_id;
  std::int64_t at_ms = 0;
  std::string kind;
  std::optional<std::string> instrument;
  std::optional<std::string> direction;
  std::optional<std::string> attempt;
  std::optional<double> price;
  std::optional<double> qty;
  std::optional<double> stop;
  std::optional<std::string> level_id;
  std::optional<std::string> reason;
  std::optional<std::string> source;
  std::optional<std::string> order_id;
  std::optional<std::string> trigger;
};

constexpr auto json_record(JsonType<Line>) {
  return json_record_spec(
      "Line", json_required("position_id", &Line::position_id), json_required("at_ms", &Line::at_ms),
      json_required("kind", &Line::kind), json_optional("instrument", &Line::instrument),
      json_optional("direction", &Line::direction), json_optional("attempt", &Line::attempt),
      json_optional("price", &Line::price), json_optional("qty", &Line::qty), json_optional("stop", &Line::stop),
      json_optional("level_id", &Line::level_id), json_optional("reason", &Line::reason),
      json_optional("source", &Line::source), json_optional("order_id", &Line::order_id),
      json_optional("trigger", &Line::trigger));
}

// One line of the journal (an object, or an array of the values in key order).
Expected<Line, JsonError> parse_line(std::string_view text);
// "operator", "simulated" (order id dropped), "venue" (with the order id, empty when none).
std::optional<FillSource> fill_source_from_text(std::string_view text, const std::optional<std::string>& order_id);
// The event a line describes, or nothing when its kind or fields do not make one.
std::optional<PositionEvent> event_from_line(Line line);
Line line_from_event(const PositionEvent& event);
// The line as compact JSON, without the line feed.
void write_line(std::string& out, const Line& line);

// A float as a Decimal: x * 1e9 rounded half away from zero, saturating; NaN gives 0.
Decimal decimal_from_f64(double v);
// Whether x * 1e9 rounds to a count inside the Decimal range (false for non-finite values).
bool fits_decimal(double v);
// A Decimal as the float written into a line: its count as a double divided by 1e9.
double decimal_to_f64(Decimal d);

}  // namespace qel::positions
