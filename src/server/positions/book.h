#pragma once
// The position book: the journal replayed event by event into one record per position. The
// replay is strict: the first event that does not fit the positions before it stops it, and
// the book is reported unreadable with the reason.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "server/positions/event.h"
#include "store/doc_store.h"

namespace qel::positions {

// Quantities closer than this are the same.
inline constexpr double kQtyTolerance = 1e-9;

struct BookPosition {
  std::string position_id;
  std::string instrument;
  Direction direction = Direction::Long;
  Attempt attempt = Attempt::First;
  std::int64_t opened_ms = 0;
  double open_qty = 0;
  Decimal average_entry;
  Decimal stop;
  double realised = 0;
  bool real = false;
  bool retainer_spent = false;
  std::vector<std::string> levels_taken;
  std::optional<std::int64_t> closed_ms;

  bool is_open() const { return open_qty > kQtyTolerance; }
};

struct PositionBook {
  std::vector<BookPosition> positions;
  std::uint64_t unreadable_lines = 0;
};

struct BookError {
  enum class Kind : std::uint8_t { NeverOpened, OpenedTwice, FillNotQuantity, OverReduced };
  Kind kind = Kind::NeverOpened;
  std::string kind_text;  // NeverOpened: the event's kind text
  std::string position_id;
  double qty = 0;         // FillNotQuantity, OverReduced: the event's quantity
  double open_qty = 0;    // OverReduced
};

std::string describe_book_error(const BookError& e);

// Applies one event to the positions (the replay's step).
std::optional<BookError> apply_position_event(std::vector<BookPosition>& positions, const PositionEvent& event);
Expected<std::vector<BookPosition>, BookError> replay_position_events(const std::vector<PositionEvent>& events);

// The journal text read line by line and replayed; blank lines skipped, lines that are no
// event counted (held at the largest value).
Expected<PositionBook, BookError> book_from_text(std::string_view text);

// The tenant's journal read and replayed; absent or unreadable reads as empty.
Expected<PositionBook, BookError> read_position_book(const TenantStore& ts);

struct ClosedStats {
  double pnl = 0;
  std::uint64_t closed = 0;
  std::uint32_t losing_run = 0;
};

// Real positions closed at or after `since_ms`.
ClosedStats closed_position_stats(const std::vector<BookPosition>& positions, std::int64_t since_ms);

// Splits a text into lines at "\n" (a "\r" before it dropped; a last line without "\n"
// counts; nothing after a final "\n") and calls f(line) for each.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    f(line);
  }
}

}  // namespace qel::positions
