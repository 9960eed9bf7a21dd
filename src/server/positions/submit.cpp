/*
 * Turns a POST /api/positions body into a position event and appends it to the tenant's position
 * journal. event_from_submission checks form only (fields present, enum words, finite numbers,
 * Decimal range) and leaves the time at 0. submit_position_event then stamps the time and replays
 * the journal and this event under the appender's lock. It appends only if a clean journal stays
 * clean. Its three failure kinds tell apart nothing written, refused, and written into a journal
 * that already did not read.
 */
#include "server/positions/submit.h"

#include <cmath>

#include <fmt/format.h>

#include "core/text.h"
#include "server/positions/journal.h"

namespace qel::positions {
namespace {

// Returned when source is absent or fill_source_from_text rejects it with the order id; no kind is
// ever assumed.
constexpr const char* kFillSourceMessage =
    "A fill needs a source of operator, simulated or venue. There is no default, because a simulated fill counted "
    "as real would halt live trading over money nobody lost, and a real one counted as simulated would let a "
    "losing day run past the limit that exists to end it.";

// A price or stop: present, finite, and inside the Decimal range.
Expected<Decimal, std::string> require_decimal(std::string_view kind, std::optional<double> value,
                                               std::string_view key) {
  // An absent, NaN or infinite value fails here with the "needs a" message, before the range
  // check.
  auto v = require_number(kind, value, key);
  if (!v) return unexpected(std::move(v).error());
  // Only values fits_decimal accepts reach decimal_from_f64; a huge finite price or stop gets its
  // own message naming the key.
  if (!fits_decimal(*v)) return unexpected(fmt::format("The {} of this {} event is too large to record.", key, kind));
  return decimal_from_f64(*v);
}

}  // namespace

Expected<double, std::string> require_number(std::string_view kind, std::optional<double> value,
                                             std::string_view key) {
  // Example: nullopt or NaN for a filled price gives "filled needs a price". Zero and negatives
  // pass, since only finiteness is checked.
  if (value && std::isfinite(*value)) return *value;
  return unexpected(fmt::format("{} needs a {}", kind, key));
}

Expected<FillSource, std::string> fill_source_from_submission(const Submitted& body) {
  if (body.source) {
    // A falsy result from fill_source_from_text falls through to the same message as a missing
    // source.
    if (auto s = fill_source_from_text(*body.source, body.order_id)) return std::move(*s);
  }
  return unexpected(std::string(kFillSourceMessage));
}

Expected<PositionEvent, std::string> event_from_submission(Submitted body) {
  PositionEvent ev;
  ev.position_id = std::move(body.position_id);
  const std::string& kind = body.kind;
  if (kind == "opened") {
    if (!body.instrument) return unexpected(std::string("opened needs an instrument"));
    Opened o;
    o.instrument = std::move(*body.instrument);
    // direction is optional; an absent one compares unequal to both literals, so it gets the same
    // message as a wrong word.
    if (body.direction == "long") {
      o.direction = Direction::Long;
    } else if (body.direction == "short") {
      o.direction = Direction::Short;
    } else {
      return unexpected(std::string("An opened event needs a direction of long or short."));
    }
    if (body.attempt == "first") {
      o.attempt = Attempt::First;
    } else if (body.attempt == "second") {
      o.attempt = Attempt::Second;
    } else if (body.attempt == "third") {
      o.attempt = Attempt::Third;
    } else {
      return unexpected(std::string("An opened event needs an attempt of first, second or third."));
    }
    auto stop = require_decimal(kind, body.stop, "stop");
    if (!stop) return unexpected(std::move(stop).error());
    o.stop = *stop;
    ev.kind = std::move(o);
  } else if (kind == "filled" || kind == "reduced") {
    auto price = require_decimal(kind, body.price, "price");
    if (!price) return unexpected(std::move(price).error());
    auto qty = require_number(kind, body.qty, "qty");
    if (!qty) return unexpected(std::move(qty).error());
    auto source = fill_source_from_submission(body);
    if (!source) return unexpected(std::move(source).error());
    if (kind == "filled") {
      ev.kind = Filled{std::move(*source), *price, *qty};
    } else {
      ev.kind = Reduced{body.reason.value_or(std::string()), std::move(body.level_id), std::move(*source), *price,
                        *qty};
    }
  } else if (kind == "stop-moved") {
    auto stop = require_decimal(kind, body.stop, "stop");
    if (!stop) return unexpected(std::move(stop).error());
    ev.kind = StopMoved{body.reason.value_or(std::string()), *stop};
  } else if (kind == "retainer-spent") {
    // retainer-spent requires no field; an absent trigger is recorded as an empty string.
    ev.kind = RetainerSpent{body.trigger.value_or(std::string())};
  } else {
    return unexpected(fmt::format(
        "{} is not an event this records. Use opened, filled, reduced, stop-moved or retainer-spent.",
        debug_quote(kind)));
  }
  return ev;
}

Expected<Recorded, SubmitFailure> submit_position_event(const TenantStore& ts, PositionEvent event,
                                                        std::int64_t at_ms) {
  // The caller's time replaces the 0 left by event_from_submission and is echoed back in Recorded.
  event.at_ms = at_ms;
  auto not_written = [](const IoError& e) {
    return SubmitFailure{SubmitFailure::Kind::NotWritten,
                         fmt::format("The position event could not be recorded ({}).", io_error_text(e))};
  };
  auto appender = LogAppender::open(ts, StateKey{StateKey::Positions{}});
  // Store errors from opening are converted to IoError, so every NotWritten failure shares one
  // message form.
  if (!appender) return unexpected(not_written(store_error_into_io(appender.error())));

  // A journal that exists but cannot be read is not taken as empty here, as its readers take it:
  // an event checked against nothing could break a journal that reads cleanly once the read
  // error passes (a second opened event for a position in it). Nothing is written then.
  auto bytes = appender->read();
  if (!bytes) return unexpected(not_written(bytes.error()));
  std::string text;
  // A journal that does not exist yet reads as an empty optional and is treated as empty text;
  // bytes are converted lossily rather than refused.
  if (*bytes) text = utf8_lossy(std::move(**bytes));
  auto book = book_from_text(text);
  const bool clean_before = book.has_value();
  std::optional<BookError> after_error;
  if (clean_before) {
    // apply_position_event changes book->positions in place, so on success the counts below
    // already include this event.
    after_error = apply_position_event(book->positions, event);
    if (after_error) {
      return unexpected(SubmitFailure{
          SubmitFailure::Kind::Refused,
          fmt::format("The event was not recorded, because the journal could no longer be read with it ({}). The "
                      "journal is unchanged.",
                      describe_book_error(*after_error))});
    }
  } else {
    // A journal that already fails to read is not checked against; the event is still written and
    // then reported as Unreadable with this earlier error.
    after_error = book.error();
  }

  std::string line;
  write_line(line, line_from_event(event));
  if (auto appended = appender->append_line(line); !appended) return unexpected(not_written(appended.error()));

  // The lock is still held: the journal is the text read plus this line.
  if (after_error) {
    return unexpected(SubmitFailure{
        SubmitFailure::Kind::Unreadable,
        fmt::format("The event was written and the journal can no longer be read ({}). It did not read cleanly "
                    "before this event either.",
                    describe_book_error(*after_error))});
  }
  Recorded r;
  r.at_ms = at_ms;
  // book is dereferenced only on the clean path: after_error is always set when clean_before is
  // false, and the return above catches that case.
  r.positions = book->positions.size();
  for (const BookPosition& p : book->positions) r.open += p.is_open() ? 1 : 0;
  r.unreadable_lines = book->unreadable_lines;
  return r;
}

}  // namespace qel::positions
