/*
 * Rebuilds the position book from journal events and derives statistics over closed positions.
 * apply_to_found holds the one rule set for every event kind. apply_position_event finds its
 * target by a linear scan, while Replay keeps an id-to-index map for long replays. BookBuilder
 * feeds parsed journal lines to a Replay, counts lines that are no event and stops at the first
 * refusal. book_from_text and read_position_book differ only in where the lines come from, and
 * closed_position_stats sums and counts streaks over real, closed positions.
 */
#include "server/positions/book.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/plain_number.h"
#include "server/positions/journal.h"

namespace qel::positions {
namespace {

// The refusal of a fill or reduction whose quantity is not a positive finite number.
BookError not_a_quantity(const PositionEvent& ev, double qty) {
  BookError e;
  e.kind = BookError::Kind::FillNotQuantity;
  e.position_id = ev.position_id;
  e.qty = qty;
  return e;
}

// Returns the first position with exactly this id, or null, which apply_to_found reads as a
// position not yet opened.
BookPosition* find_position(std::vector<BookPosition>& positions, std::string_view id) {
  for (BookPosition& p : positions) {
    if (p.position_id == id) return &p;
  }
  return nullptr;
}

// NaN, infinities, zero and negatives are all refused as quantities.
bool is_quantity(double a) { return std::isfinite(a) && a > 0; }

bool is_not_real(const FillSource& s) { return s.kind == FillSource::Kind::Simulated; }

bool blank(std::string_view line) { return trim_white_space(line).empty(); }

}  // namespace

std::string describe_book_error(const BookError& e) {
  switch (e.kind) {
    case BookError::Kind::NeverOpened:
      return fmt::format(
          "A {} event arrived for position {}, which was never opened. Either its Opened event was lost or the id "
          "is wrong. In both cases the book no longer describes the account.",
          e.kind_text, e.position_id);
    case BookError::Kind::OpenedTwice:
      return fmt::format("Position {} was opened twice.", e.position_id);
    case BookError::Kind::FillNotQuantity:
      return fmt::format("Position {} has a fill of {} units, which is not a quantity.", e.position_id,
                         format_plain_double(e.qty));
    case BookError::Kind::OverReduced:
      return fmt::format(
          "Position {} was reduced by {} units with only {} open. The change was refused instead of capped, "
          "because capping banks profit on size that was never held and the number looks ordinary afterwards.",
          e.position_id, format_plain_double(e.qty), format_plain_double(e.open_qty));
  }
  return {};
}

namespace {

std::optional<BookError> apply_to_found(std::vector<BookPosition>& positions, BookPosition* p,
                                        const PositionEvent& ev) {
  // An unknown id accepts only Opened. Any other kind is a NeverOpened refusal that names the
  // event's kind.
  if (!p) {
    if (const auto* o = std::get_if<Opened>(&ev.kind)) {
      BookPosition np;
      np.position_id = ev.position_id;
      np.instrument = o->instrument;
      np.direction = o->direction;
      np.attempt = o->attempt;
      np.stop = o->stop;
      np.opened_ms = ev.at_ms;
      positions.push_back(std::move(np));
      return std::nullopt;
    }
    BookError e;
    e.kind = BookError::Kind::NeverOpened;
    e.kind_text = std::string(event_kind_text(ev.kind));
    e.position_id = ev.position_id;
    return e;
  }
  if (std::holds_alternative<Opened>(ev.kind)) {
    BookError e;
    e.kind = BookError::Kind::OpenedTwice;
    e.position_id = ev.position_id;
    return e;
  }
  if (const auto* f = std::get_if<Filled>(&ev.kind)) {
    const double a = f->qty;
    if (!is_quantity(a)) return not_a_quantity(ev, a);
    const double o = p->open_qty;
    // The new average entry weighs the old entry by the open quantity and the fill price by the
    // fill's size, with Decimal units read as billionths. Example: 2 open at 100 plus a fill of 2
    // at 110 gives (200 + 220) / 4 = 105.
    const double entry = (o * (static_cast<double>(p->average_entry.units) / 1e9) +
                          a * (static_cast<double>(f->price.units) / 1e9)) /
                         (o + a);
    // A non-finite average is stored as zero rather than kept.
    p->average_entry = std::isfinite(entry) ? decimal_from_f64(entry) : Decimal{0};
    p->open_qty = o + a;
    if (!is_not_real(f->source)) p->real = true;
    // A fill reopens a closed position by clearing its close time.
    p->closed_ms.reset();
    return std::nullopt;
  }
  if (const auto* r = std::get_if<Reduced>(&ev.kind)) {
    const double a = r->qty;
    if (!is_quantity(a)) return not_a_quantity(ev, a);
    const double o = p->open_qty;
    // A reduction may exceed the open quantity by at most kQtyTolerance; anything larger is
    // refused with both quantities recorded.
    if (a > o + kQtyTolerance) {
      BookError e;
      e.kind = BookError::Kind::OverReduced;
      e.position_id = ev.position_id;
      e.qty = a;
      e.open_qty = o;
      return e;
    }
    const double price = static_cast<double>(r->price.units) / 1e9;
    const double entry = static_cast<double>(p->average_entry.units) / 1e9;
    // Profit per unit is price minus entry for a long and entry minus price otherwise. Example: a
    // short entered at 105 and reduced by 3 at 100 adds (105 - 100) * 3 = 15 to realised.
    const double per_unit = p->direction == Direction::Long ? price - entry : entry - price;
    p->realised += per_unit * a;
    p->open_qty = o - a;
    if (!is_not_real(r->source)) p->real = true;
    // Each level id is recorded once, however many reductions name it.
    if (r->level_id &&
        std::find(p->levels_taken.begin(), p->levels_taken.end(), *r->level_id) == p->levels_taken.end()) {
      p->levels_taken.push_back(*r->level_id);
    }
    // A remainder within the tolerance counts as fully closed: it is zeroed and the event's time
    // becomes the close time.
    if (p->open_qty <= kQtyTolerance) {
      p->open_qty = 0;
      p->closed_ms = ev.at_ms;
    }
    return std::nullopt;
  }
  if (const auto* s = std::get_if<StopMoved>(&ev.kind)) {
    p->stop = s->stop;
    return std::nullopt;
  }
  // Any event kind not matched above marks the retainer as spent.
  p->retainer_spent = true;
  return std::nullopt;
}

}  // namespace

std::optional<BookError> apply_position_event(std::vector<BookPosition>& positions, const PositionEvent& ev) {
  return apply_to_found(positions, find_position(positions, ev.position_id), ev);
}

namespace {

// The replay, one event at a time. Ids map to their place in the book: the same byte-for-byte
// match as a scan of the positions, without the scan's cost on long journals.
class Replay {
 public:
  std::optional<BookError> apply(const PositionEvent& ev) {
    auto it = index_.find(ev.position_id);
    // p is non-null only for a known id, and then apply_to_found never appends, so the vector
    // cannot reallocate under the pointer.
    BookPosition* p = it == index_.end() ? nullptr : &positions_[it->second];
    if (auto err = apply_to_found(positions_, p, ev)) return err;
    // A new id is indexed only after apply_to_found succeeded, which means the new position is the
    // last one in the vector.
    if (!p) index_.emplace(ev.position_id, positions_.size() - 1);
    return std::nullopt;
  }
  std::vector<BookPosition> take() { return std::move(positions_); }

 private:
  std::vector<BookPosition> positions_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace

Expected<std::vector<BookPosition>, BookError> replay_position_events(const std::vector<PositionEvent>& events) {
  Replay replay;
  for (const PositionEvent& ev : events) {
    if (auto err = replay.apply(ev)) return unexpected(std::move(*err));
  }
  return replay.take();
}

namespace {

// The book built line by line: blank lines skipped, lines that are no event counted, the first
// refusal ends it (nothing after it needs reading).
class BookBuilder {
 public:
  void line(std::string_view line) {
    // After the first refusal every further line is ignored, so finish reports that refusal.
    if (error_ || blank(line)) return;
    auto parsed = parse_line(line);
    std::optional<PositionEvent> ev;
    if (parsed) ev = event_from_line(std::move(*parsed));
    if (ev) {
      error_ = replay_.apply(*ev);
    } else if (unreadable_ != std::numeric_limits<std::uint64_t>::max()) {
      ++unreadable_;
    }
  }
  bool done() const { return error_.has_value(); }
  Expected<PositionBook, BookError> finish() {
    if (error_) return unexpected(std::move(*error_));
    return PositionBook{replay_.take(), unreadable_};
  }

 private:
  Replay replay_;
  std::uint64_t unreadable_ = 0;
  std::optional<BookError> error_;
};

}  // namespace

Expected<PositionBook, BookError> book_from_text(std::string_view text) {
  BookBuilder book;
  for_each_line(text, [&](std::string_view line) { book.line(line); });
  return book.finish();
}

Expected<PositionBook, BookError> read_position_book(const TenantStore& ts) {
  BookBuilder book;
  // The journal is read in pieces rather than whole: it is the largest file a request reads.
  // Each line is taken as read_doc_text would give it (invalid UTF-8 replaced), and a journal
  // that cannot be read to its end reads as empty, as the whole-file reader has it.
  const DocLines read = for_each_doc_line(ts, StateKey{StateKey::Positions{}}, [&](std::string_view line) {
    book.line(line);
    // Returning false stops the read as soon as a refusal is recorded.
    return !book.done();
  });
  // An unreadable journal gives an empty book with zero unreadable lines, not an error.
  if (read == DocLines::Unreadable) return PositionBook{};
  return book.finish();
}

ClosedStats closed_position_stats(const std::vector<BookPosition>& positions, std::int64_t since_ms) {
  std::vector<const BookPosition*> picked;
  for (const BookPosition& p : positions) {
    // Only real positions closed at or after since_ms count. Open positions, and those whose fills
    // and reductions were all simulated, are left out.
    if (p.real && p.closed_ms && *p.closed_ms >= since_ms) picked.push_back(&p);
  }
  // The stable sort by close time keeps journal order among equal times, so the losing run is
  // counted back from the latest close.
  std::stable_sort(picked.begin(), picked.end(),
                   [](const BookPosition* a, const BookPosition* b) { return *a->closed_ms < *b->closed_ms; });
  ClosedStats s;
  for (const BookPosition* p : picked) s.pnl += p->realised;
  if (s.pnl == 0) s.pnl = 0;  // never a negative zero
  s.closed = picked.size();
  // The losing run counts back from the most recent close while realised is below zero, stopping
  // at the first non-negative one and saturating at the uint32 maximum. Example: realised -5, 3,
  // -1, -2 in close order gives losing_run 2.
  for (auto it = picked.rbegin(); it != picked.rend() && (*it)->realised < 0; ++it) {
    if (s.losing_run == std::numeric_limits<std::uint32_t>::max()) break;
    ++s.losing_run;
  }
  return s;
}

}  // namespace qel::positions
