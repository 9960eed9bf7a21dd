#pragma once
// Recording one event the operator submits: the body, its checks of form, and the append that
// refuses an event which would make a clean journal unreadable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.h"
#include "json/decode.h"
#include "server/positions/book.h"
#include "server/positions/event.h"
#include "store/doc_store.h"
#include "store/io_error.h"

namespace qel::positions {

// The body of POST /api/positions.
struct Submitted {
  std::string position_id;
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

constexpr auto json_record(JsonType<Submitted>) {
  return json_record_spec(
      "Submitted", json_required("position_id", &Submitted::position_id), json_required("kind", &Submitted::kind),
      json_optional("instrument", &Submitted::instrument), json_optional("direction", &Submitted::direction),
      json_optional("attempt", &Submitted::attempt), json_optional("price", &Submitted::price),
      json_optional("qty", &Submitted::qty), json_optional("stop", &Submitted::stop),
      json_optional("level_id", &Submitted::level_id), json_optional("reason", &Submitted::reason),
      json_optional("source", &Submitted::source), json_optional("order_id", &Submitted::order_id),
      json_optional("trigger", &Submitted::trigger));
}

// The value when present and finite, else "{kind} needs a {key}".
Expected<double, std::string> require_number(std::string_view kind, std::optional<double> value, std::string_view key);
// "source" with "order_id", or the fill-source message.
Expected<FillSource, std::string> fill_source_from_submission(const Submitted& body);
// The event of a valid body (time 0), or the message of the 400 answer.
Expected<PositionEvent, std::string> event_from_submission(Submitted body);

// What became of a submitted event.
struct Recorded {
  std::int64_t at_ms = 0;
  std::uint64_t positions = 0;
  std::uint64_t open = 0;
  std::uint64_t unreadable_lines = 0;
};
struct SubmitFailure {
  enum class Kind : std::uint8_t {
    NotWritten,   // the append failed (500)
    Refused,      // the journal read cleanly and this event would break it; nothing written (409)
    Unreadable,   // written, and the journal does not read (409)
  };
  Kind kind = Kind::NotWritten;
  std::string message;  // the answer's whole error text
};

// Under the journal's write lock: reads and replays the journal, replays this event after it,
// appends the event's line stamped `at_ms` unless it would make a clean journal unreadable, and
// gives the book after it.
Expected<Recorded, SubmitFailure> submit_position_event(const TenantStore& ts, PositionEvent event,
                                                        std::int64_t at_ms);

}  // namespace qel::positions
