/*
 * Builds the GET /api/trades answer. Manual-order decisions from the tenant's log become
 * OrderRows, sorted newest first. The position book supplies closed positions, and
 * summarise_trade_week counts both over the seven days ending at to_ms. trades_summary_job reads,
 * summarises and writes the JSON in one blocking call. When the book cannot be read, it still
 * answers with the orders, an empty positions side and the reason.
 */
#include "server/positions/trades.h"

#include <algorithm>

#include "core/text.h"
#include "core/wide.h"
#include "json/writer.h"

namespace qel::positions {
namespace {

// A missing key or a non-number value (a string "12", null) gives nullopt rather than 0.
std::optional<double> number_at(const Json& ctx, const char* key) {
  auto it = ctx.find(key);
  if (it == ctx.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool flag_at(const Json& ctx, const char* key) {
  auto it = ctx.find(key);
  // Only a JSON true counts; the string "true" or the number 1 reads as false.
  return it != ctx.end() && it->is_boolean() && it->get<bool>();
}

void write_row(JsonWriter& w, const OrderRow& r) {
  w.begin_object();
  w.field("at_ms", r.at_ms);
  w.field("side", r.side);
  w.field("price", r.price);
  w.field("notional", r.notional);
  w.field("reduce_only", r.reduce_only);
  w.field("sent", r.sent);
  w.field("outcome", r.outcome);
  w.end_object();
}

void write_week(JsonWriter& w, const WeekSummary& s) {
  w.begin_object();
  w.field("from_ms", s.from_ms);
  w.field("to_ms", s.to_ms);
  w.field("orders_placed", s.orders_placed);
  w.field("orders_sent", s.orders_sent);
  w.field("orders_refused", s.orders_refused);
  w.field("longs", s.longs);
  w.field("shorts", s.shorts);
  w.field("notional_sent", s.notional_sent);
  w.field("closed_real", s.closed_real);
  w.field("wins", s.wins);
  w.field("losses", s.losses);
  w.field("breakeven", s.breakeven);
  w.field("realised_pnl", s.realised_pnl);
  w.field("best", s.best);
  w.field("worst", s.worst);
  w.field("closed_simulated", s.closed_simulated);
  w.field("simulated_pnl", s.simulated_pnl);
  w.field("open_now", s.open_now);
  w.key("closed");
  w.begin_array();
  for (const ClosedTrade& t : s.closed) {
    w.begin_object();
    w.field("id", t.id);
    w.field("direction", t.direction);
    w.field("opened_ms", t.opened_ms);
    w.field("closed_ms", t.closed_ms);
    w.field("average_entry", t.average_entry);
    w.field("realised", t.realised);
    w.field("real", t.real);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

std::optional<OrderRow> order_row_from_decision(const Decision& d) {
  if (d.kind != "manual-order") return std::nullopt;
  OrderRow r;
  r.at_ms = d.at;
  r.outcome = d.summary;
  // Without an object context, the row keeps its defaults: side "?", no price or notional, not
  // sent, and the decision summary as its outcome.
  if (!d.context.is_object()) return r;
  const Json& ctx = d.context;
  if (auto it = ctx.find("side"); it != ctx.end() && it->is_string()) r.side = ascii_lower(it->get<std::string>());
  r.price = number_at(ctx, "price");
  r.notional = number_at(ctx, "notional");
  r.reduce_only = flag_at(ctx, "reduce_only");
  r.sent = flag_at(ctx, "sent");
  // A string outcome in the context replaces the summary.
  if (auto it = ctx.find("outcome"); it != ctx.end() && it->is_string()) r.outcome = it->get<std::string>();
  return r;
}

namespace {

// Newest first; rows of equal time keep their order.
void sort_newest_first(std::vector<OrderRow>& rows) {
  const auto newer = [](const OrderRow& a, const OrderRow& b) { return a.at_ms > b.at_ms; };
  // Rows that come oldest first with distinct times are newest first once reversed; anything
  // else takes the stable sort, so rows of equal time keep their log order.
  if (std::adjacent_find(rows.begin(), rows.end(), [](const OrderRow& a, const OrderRow& b) {
        // With >=, the fast path needs strictly increasing times. [1,2,3] reverses to [3,2,1].
        // [1,2,2] goes to the stable sort, so the two rows at 2 keep log order instead of being
        // swapped by the reverse.
        return a.at_ms >= b.at_ms;
      }) == rows.end()) {
    std::reverse(rows.begin(), rows.end());
  } else {
    std::stable_sort(rows.begin(), rows.end(), newer);
  }
}

}  // namespace

std::vector<OrderRow> collect_order_rows(const std::vector<Decision>& decisions) {
  std::vector<OrderRow> rows;
  rows.reserve(decisions.size());
  for (const Decision& d : decisions) {
    if (auto r = order_row_from_decision(d)) rows.push_back(std::move(*r));
  }
  sort_newest_first(rows);
  return rows;
}

std::vector<OrderRow> read_order_rows(const TenantStore& ts) {
  // The same rows as collect_order_rows(read_decisions_since(ts, 0)): sorting by time after the
  // log order gives equal times in log order either way, so the records need not be kept.
  std::vector<OrderRow> rows;
  for_each_decision(ts, [&](Decision&& d) {
    // Decisions stamped before 0 are skipped, as read_decisions_since(ts, 0) would skip them;
    // collect_order_rows has no such filter.
    if (d.at < 0) return;
    if (auto r = order_row_from_decision(d)) rows.push_back(std::move(*r));
  });
  sort_newest_first(rows);
  return rows;
}

WeekSummary summarise_trade_week(const std::vector<OrderRow>& rows, const std::vector<BookPosition>& positions,
                                 std::int64_t to_ms) {
  WeekSummary s;
  s.to_ms = to_ms;
  // saturating_sub stops a to_ms near the int64 minimum from wrapping. For to_ms 1000000000, the
  // window is [395200000, 1000000000], both ends inclusive.
  s.from_ms = saturating_sub(to_ms, kTradeWeekMs);
  for (const OrderRow& r : rows) {
    if (r.at_ms < s.from_ms || r.at_ms > to_ms) continue;
    ++s.orders_placed;
    if (r.sent) {
      ++s.orders_sent;
      // A sent order without a notional counts as sent but adds nothing to notional_sent.
      if (r.notional) s.notional_sent += *r.notional;
    } else {
      ++s.orders_refused;
    }
    // Buy or long and sell or short are each accepted. Any other side, including "?", counts as
    // neither.
    if (r.side == "buy" || r.side == "long") ++s.longs;
    if (r.side == "sell" || r.side == "short") ++s.shorts;
  }
  for (const BookPosition& p : positions) {
    if (p.is_open()) ++s.open_now;
    // open_now above counts every open position regardless of the window. A position enters closed
    // only if it has a close time inside the window and is not open now.
    if (!p.closed_ms || *p.closed_ms < s.from_ms || *p.closed_ms > to_ms || p.is_open()) continue;
    // average_entry.units is divided by 1e9: units of 1500000000000 give 1500.0.
    s.closed.push_back(ClosedTrade{p.position_id, p.direction == Direction::Long ? "long" : "short", p.opened_ms,
                                   *p.closed_ms, static_cast<double>(p.average_entry.units) / 1e9, p.realised,
                                   p.real});
  }
  std::stable_sort(s.closed.begin(), s.closed.end(),
                   [](const ClosedTrade& a, const ClosedTrade& b) { return a.closed_ms > b.closed_ms; });
  for (const ClosedTrade& t : s.closed) {
    if (t.real) {
      ++s.closed_real;
      // Example: real realised values 12.5, -3 and 0 give 1 win, 1 loss and breakeven 1 (computed
      // below), realised_pnl 9.5, best 12.5 and worst -3.
      if (t.realised > 0) ++s.wins;
      if (t.realised < 0) ++s.losses;
      s.realised_pnl += t.realised;
      s.best = s.best ? std::max(*s.best, t.realised) : t.realised;
      s.worst = s.worst ? std::min(*s.worst, t.realised) : t.realised;
    } else {
      // Simulated closes feed only their own count and sum, never wins, losses, best or worst.
      ++s.closed_simulated;
      s.simulated_pnl += t.realised;
    }
  }
  s.breakeven = s.closed_real - s.wins - s.losses;
  return s;
}

std::string trades_summary_job(const TenantStore& ts, const CurrentTenant& tenant, std::int64_t to_ms) {
  std::vector<OrderRow> rows = read_order_rows(ts);
  auto book = read_position_book(ts);
  // Both arms of the conditional are lvalues, so the book's positions are passed without a copy;
  // an unreadable book gives an empty list.
  static const std::vector<BookPosition> kNone;
  WeekSummary week = summarise_trade_week(rows, book ? book->positions : kNone, to_ms);

  std::string out;
  // One allocation for the whole answer: a row's keys and numbers take about 150 bytes.
  std::size_t estimate = 1024 + week.closed.size() * 160;
  for (const OrderRow& r : rows) estimate += 160 + r.side.size() + r.outcome.size();
  out.reserve(estimate);
  JsonWriter w(out);
  w.begin_object();
  w.field("available", true);
  w.field("account", tenant.is_local() ? "operator" : "account");
  w.key("orders");
  w.begin_array();
  for (const OrderRow& r : rows) write_row(w, r);
  w.end_array();
  w.key("week");
  write_week(w, week);
  // The book error goes out as text in positions_reason, and is null when the book read; orders
  // are answered either way.
  w.field("positions_readable", book.has_value());
  w.key("positions_reason");
  if (book) {
    w.null();
  } else {
    w.value(describe_book_error(book.error()));
  }
  w.end_object();
  return out;
}

}  // namespace qel::positions
