#include "server/positions/book.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/plain_number.h"
#include "server/positions/journal.h"

namespace qel::positions {
namespace {

BookPosition* find_position(std::vector<BookPosition>& positions, std::string_view id) {
  for (BookPosition& p : positions) {
    if (p.position_id == id) return &p;
  }
  return nullptr;
}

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

std::optional<BookError> apply_position_event(std::vector<BookPosition>& positions, const PositionEvent& ev) {
  BookPosition* p = find_position(positions, ev.position_id);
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
    if (!is_quantity(a)) {
      BookError e;
      e.kind = BookError::Kind::FillNotQuantity;
      e.position_id = ev.position_id;
      e.qty = a;
      return e;
    }
    const double o = p->open_qty;
    const double entry = (o * (static_cast<double>(p->average_entry.units) / 1e9) +
                          a * (static_cast<double>(f->price.units) / 1e9)) /
                         (o + a);
    p->average_entry = std::isfinite(entry) ? decimal_from_f64(entry) : Decimal{0};
    p->open_qty = o + a;
    if (!is_not_real(f->source)) p->real = true;
    p->closed_ms.reset();
    return std::nullopt;
  }
  if (const auto* r = std::get_if<Reduced>(&ev.kind)) {
    const double a = r->qty;
    if (!is_quantity(a)) {
      BookError e;
      e.kind = BookError::Kind::FillNotQuantity;
      e.position_id = ev.position_id;
      e.qty = a;
      return e;
    }
    const double o = p->open_qty;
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
    const double per_unit = p->direction == Direction::Long ? price - entry : entry - price;
    p->realised += per_unit * a;
    p->open_qty = o - a;
    if (!is_not_real(r->source)) p->real = true;
    if (r->level_id &&
        std::find(p->levels_taken.begin(), p->levels_taken.end(), *r->level_id) == p->levels_taken.end()) {
      p->levels_taken.push_back(*r->level_id);
    }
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
  p->retainer_spent = true;
  return std::nullopt;
}

Expected<std::vector<BookPosition>, BookError> replay_position_events(const std::vector<PositionEvent>& events) {
  std::vector<BookPosition> positions;
  for (const PositionEvent& ev : events) {
    if (auto err = apply_position_event(positions, ev)) return unexpected(std::move(*err));
  }
  return positions;
}

JournalEvents parse_journal_text(std::string_view text) {
  JournalEvents out;
  for_each_line(text, [&](std::string_view line) {
    if (blank(line)) return;
    auto parsed = parse_line(line);
    std::optional<PositionEvent> ev;
    if (parsed) ev = event_from_line(std::move(*parsed));
    if (ev) {
      out.events.push_back(std::move(*ev));
    } else if (out.unreadable_lines != std::numeric_limits<std::uint64_t>::max()) {
      ++out.unreadable_lines;
    }
  });
  return out;
}

Expected<PositionBook, BookError> book_from_text(std::string_view text) {
  JournalEvents parsed = parse_journal_text(text);
  auto positions = replay_position_events(parsed.events);
  if (!positions) return unexpected(std::move(positions).error());
  return PositionBook{std::move(*positions), parsed.unreadable_lines};
}

Expected<PositionBook, BookError> read_position_book(const TenantStore& ts) {
  return book_from_text(read_doc_text(ts, StateKey{StateKey::Positions{}}));
}

ClosedStats closed_position_stats(const std::vector<BookPosition>& positions, std::int64_t since_ms) {
  std::vector<const BookPosition*> picked;
  for (const BookPosition& p : positions) {
    if (p.real && p.closed_ms && *p.closed_ms >= since_ms) picked.push_back(&p);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [](const BookPosition* a, const BookPosition* b) { return *a->closed_ms < *b->closed_ms; });
  ClosedStats s;
  for (const BookPosition* p : picked) s.pnl += p->realised;
  if (s.pnl == 0) s.pnl = 0;  // never a negative zero
  s.closed = picked.size();
  for (auto it = picked.rbegin(); it != picked.rend() && (*it)->realised < 0; ++it) {
    if (s.losing_run == std::numeric_limits<std::uint32_t>::max()) break;
    ++s.losing_run;
  }
  return s;
}

}  // namespace qel::positions
