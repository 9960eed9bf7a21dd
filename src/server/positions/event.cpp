/*
 * Converts between the PositionEvent variant and the flat Line record stored in the journal.
 * event_from_line checks the kind text and the optional fields that kind needs. line_from_event
 * fills only the fields of the variant's alternative, and write_line writes them in a fixed key
 * order. Prices and stops are Decimal counts of 1e-9 units in events but doubles in lines,
 * converted by decimal_from_f64 and decimal_to_f64.
 */
#include "server/positions/event.h"

#include <cmath>
#include <limits>

#include "json/writer.h"

namespace qel::positions {
namespace {

// 2^63 as a double, the first value past the int64 range. Casting a double at or beyond it to
// int64 is undefined, hence the checks against it.
constexpr double kTwo63 = 9223372036854775808.0;

// Merges several lambdas into one visitor for std::visit, with each alternative picking its own
// overload.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string_view source_text(const FillSource& s) {
  switch (s.kind) {
    case FillSource::Kind::Operator:
      return "operator";
    case FillSource::Kind::Simulated:
      return "simulated";
    case FillSource::Kind::Venue:
      return "venue";
  }
  // Reached only by values outside the enumerators, which fall back to "operator".
  return "operator";
}

void set_source(Line& line, const FillSource& s) {
  line.source = std::string(source_text(s));
  // Only venue fills carry an order id; operator and simulated lines leave it absent.
  if (s.kind == FillSource::Kind::Venue) line.order_id = s.order_id;
}

}  // namespace

std::string_view event_kind_text(const EventKind& kind) {
  static constexpr std::string_view kTexts[] = {"opened", "filled", "reduced", "stop-moved", "retainer-spent"};
  // The array follows the variant's alternative order, so reordering EventKind without this array
  // changes the kind text written for every event.
  return kTexts[kind.index()];
}

std::string_view direction_text(Direction d) { return d == Direction::Long ? "long" : "short"; }

std::string_view attempt_text(Attempt a) {
  switch (a) {
    case Attempt::First:
      return "first";
    case Attempt::Second:
      return "second";
    case Attempt::Third:
      return "third";
  }
  return "first";
}

Decimal decimal_from_f64(double v) {
  if (std::isnan(v)) return Decimal{0};
  // Rounds halves away from zero: a product of 2.5 gives 3 and -2.5 gives -3; 0.25 gives
  // 250000000.
  const double r = std::round(v * 1e9);  // halves away from zero
  // Positive infinity also lands here and saturates to the maximum; negative infinity saturates
  // below.
  if (r >= kTwo63) return Decimal{std::numeric_limits<std::int64_t>::max()};
  // -2^63 itself equals the int64 minimum, so it passes to the cast.
  if (r < -kTwo63) return Decimal{std::numeric_limits<std::int64_t>::min()};
  return Decimal{static_cast<std::int64_t>(r)};
}

bool fits_decimal(double v) {
  if (!std::isfinite(v)) return false;
  const double r = std::round(v * 1e9);
  // Uses the same bounds as decimal_from_f64, so true means the conversion will not saturate.
  return r < kTwo63 && r >= -kTwo63;
}

double decimal_to_f64(Decimal d) { return static_cast<double>(d.units) / 1e9; }

Expected<Line, JsonError> parse_line(std::string_view text) { return decode_json<Line>(text); }

std::optional<FillSource> fill_source_from_text(std::string_view text, const std::optional<std::string>& order_id) {
  if (text == "operator") return FillSource{FillSource::Kind::Operator, {}};
  if (text == "simulated") return FillSource{FillSource::Kind::Simulated, {}};
  // A venue line without an order id gets an empty one, so it reads the same as a venue line with
  // an empty id.
  if (text == "venue") return FillSource{FillSource::Kind::Venue, order_id.value_or(std::string())};
  return std::nullopt;
}

std::optional<PositionEvent> event_from_line(Line line) {
  PositionEvent ev;
  ev.position_id = std::move(line.position_id);
  ev.at_ms = line.at_ms;
  const std::string& k = line.kind;
  if (k == "opened") {
    // All four fields are needed for an opened event; any price or qty on such a line is ignored.
    if (!line.instrument || !line.direction || !line.attempt || !line.stop) return std::nullopt;
    Opened o;
    o.instrument = std::move(*line.instrument);
    if (*line.direction == "long") {
      o.direction = Direction::Long;
    } else if (*line.direction == "short") {
      o.direction = Direction::Short;
    } else {
      // An unknown direction or attempt text rejects the whole line, not just the field.
      return std::nullopt;
    }
    if (*line.attempt == "first") {
      o.attempt = Attempt::First;
    } else if (*line.attempt == "second") {
      o.attempt = Attempt::Second;
    } else if (*line.attempt == "third") {
      o.attempt = Attempt::Third;
    } else {
      return std::nullopt;
    }
    o.stop = decimal_from_f64(*line.stop);
    ev.kind = std::move(o);
  } else if (k == "filled" || k == "reduced") {
    // Filled and reduced need the same three fields; reduced also takes an optional reason (empty
    // when absent) and level id.
    if (!line.price || !line.qty || !line.source) return std::nullopt;
    auto source = fill_source_from_text(*line.source, line.order_id);
    if (!source) return std::nullopt;
    if (k == "filled") {
      ev.kind = Filled{std::move(*source), decimal_from_f64(*line.price), *line.qty};
    } else {
      ev.kind = Reduced{line.reason.value_or(std::string()), std::move(line.level_id), std::move(*source),
                        decimal_from_f64(*line.price), *line.qty};
    }
  } else if (k == "stop-moved") {
    if (!line.stop) return std::nullopt;
    ev.kind = StopMoved{line.reason.value_or(std::string()), decimal_from_f64(*line.stop)};
  } else if (k == "retainer-spent") {
    // Needs no fields; a missing trigger reads as empty.
    ev.kind = RetainerSpent{line.trigger.value_or(std::string())};
  } else {
    return std::nullopt;
  }
  return ev;
}

// The inverse of event_from_line. Stops and prices pass through decimal_to_f64 here, and reading
// them back rounds to the nearest 1e-9 unit.
Line line_from_event(const PositionEvent& ev) {
  Line line;
  line.position_id = ev.position_id;
  line.at_ms = ev.at_ms;
  line.kind = std::string(event_kind_text(ev.kind));
  std::visit(Overloaded{
                 [&](const Opened& o) {
                   line.instrument = o.instrument;
                   line.direction = std::string(direction_text(o.direction));
                   line.attempt = std::string(attempt_text(o.attempt));
                   line.stop = decimal_to_f64(o.stop);
                 },
                 [&](const Filled& f) {
                   line.price = decimal_to_f64(f.price);
                   line.qty = f.qty;
                   set_source(line, f.source);
                 },
                 [&](const Reduced& r) {
                   line.price = decimal_to_f64(r.price);
                   line.qty = r.qty;
                   line.level_id = r.level_id;
                   line.reason = r.reason;
                   set_source(line, r.source);
                 },
                 [&](const StopMoved& s) {
                   line.stop = decimal_to_f64(s.stop);
                   line.reason = s.reason;
                 },
                 [&](const RetainerSpent& r) { line.trigger = r.trigger; },
             },
             ev.kind);
  return line;
}

// The order of these calls fixes the key order of the written line.
void write_line(std::string& out, const Line& line) {
  JsonWriter w(out);
  w.begin_object();
  w.field("position_id", line.position_id);
  w.field("at_ms", line.at_ms);
  w.field("kind", line.kind);
  w.field_if("instrument", line.instrument);
  w.field_if("direction", line.direction);
  w.field_if("attempt", line.attempt);
  w.field_if("price", line.price);
  w.field_if("qty", line.qty);
  w.field_if("stop", line.stop);
  w.field_if("level_id", line.level_id);
  w.field_if("reason", line.reason);
  w.field_if("source", line.source);
  w.field_if("order_id", line.order_id);
  w.field_if("trigger", line.trigger);
  w.end_object();
}

}  // namespace qel::positions
