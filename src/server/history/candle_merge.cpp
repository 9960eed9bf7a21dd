#include "server/history/candle_merge.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/decimal.h"
#include "core/wide.h"

namespace qel::history {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// A float written with nine digits after the point (rounded to nearest), read back exactly.
std::optional<Decimal> archived_decimal(double v) {
  // Beyond 1e10 the text would not fit a Decimal anyway; NaN and infinities fail here too.
  if (!(std::fabs(v) < 1e10)) return std::nullopt;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 9);
  if (ec != std::errc()) return std::nullopt;
  auto d = parse_decimal_1e9(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  if (!d) return std::nullopt;
  return *d;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

std::uint64_t saturating_add_u64(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint64_t>::max();
  return r;
}

// fmax/fmin ignore a NaN on either side.
double widen(double bar, double candle, bool high) { return high ? std::fmax(bar, candle) : std::fmin(bar, candle); }

void fold_typed(FpBar& bar, const Candle& c) {
  if (std::isfinite(c.open)) bar.o = FpNumber::of_double(c.open);
  auto update = [](FpNumber& field, double v) {
    if (std::isfinite(v) && !(v == field.value)) field = FpNumber::of_double(v);
  };
  update(bar.h, widen(bar.h.value, c.high, true));
  update(bar.l, widen(bar.l.value, c.low, false));
  update(bar.volume, bar.volume.value + c.volume);
  update(bar.delta, bar.delta.value + c.delta);
  bar.trades = saturating_add_u64(bar.trades, c.trades);
  bar.set("partial_cells", Json(true));
}

void fold_json(Json& bar, const Candle& c) {
  if (!bar.is_object()) return;
  if (std::isfinite(c.open)) bar["o"] = c.open;
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = bar.find(key);
    if (it == bar.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  auto write_finite = [&](const char* key, double v) {
    if (std::isfinite(v)) bar[key] = v;
  };
  if (auto h = number("h")) write_finite("h", widen(*h, c.high, true));
  if (auto l = number("l")) write_finite("l", widen(*l, c.low, false));
  if (auto v = number("volume")) write_finite("volume", *v + c.volume);
  if (auto d = number("delta")) write_finite("delta", *d + c.delta);
  std::uint64_t trades = 0;
  if (auto it = bar.find("trades"); it != bar.end() && it->is_number_unsigned()) trades = it->get<std::uint64_t>();
  bar["trades"] = saturating_add_u64(trades, c.trades);
  bar["partial_cells"] = true;
}

FpBarSlot bar_from_candle(const Candle& c, std::int64_t second, const ArchivedMinutes& archived, std::int64_t span_ms) {
  Json levels = Json::array();
  for (const FpLevel& l : archived_levels(archived, c.t, span_ms)) {
    Json level = Json::object();
    level["p"] = l.p.value;
    level["b"] = l.b.value;
    level["a"] = l.a.value;
    levels.push_back(std::move(level));
  }
  Json j = Json::object();
  j["t"] = second;
  j["o"] = finite_or_null(c.open);
  j["h"] = finite_or_null(c.high);
  j["l"] = finite_or_null(c.low);
  j["c"] = finite_or_null(c.close);
  j["volume"] = finite_or_null(c.volume);
  j["delta"] = finite_or_null(c.delta);
  j["trades"] = c.trades;
  j["levels"] = std::move(levels);
  j["archived"] = true;
  return FpBarSlot(std::in_place_type<Json>, std::move(j));
}

}  // namespace

void fold_candle_into_bar(FpBarSlot& bar, const Candle& candle) {
  if (auto* typed = std::get_if<FpBar>(&bar))
    fold_typed(*typed, candle);
  else
    fold_json(std::get<Json>(bar), candle);
}

std::vector<FpLevel> archived_levels(const ArchivedMinutes& archived, std::int64_t start_ms, std::int64_t span_ms) {
  const std::int64_t end = saturating_add(start_ms, std::max(span_ms, kMinuteMs));
  struct Sums {
    std::int64_t b = 0, a = 0;
  };
  std::map<std::int64_t, Sums> levels;
  const auto last = archived.lower_bound(end);
  for (auto it = archived.lower_bound(start_ms); it != last; ++it) {
    for (const ArchiveRow& row : it->second) {
      const auto price = archived_decimal(row.price);
      if (!price) continue;
      Sums& sums = levels[price->units];
      if (auto bid = archived_decimal(row.bid)) sums.b = saturating_add(sums.b, bid->units);
      if (auto ask = archived_decimal(row.ask)) sums.a = saturating_add(sums.a, ask->units);
    }
  }
  std::vector<FpLevel> out;
  out.reserve(levels.size());
  for (const auto& [price, sums] : levels)
    out.push_back(FpLevel{FpNumber::of(Decimal{price}), FpNumber::of(Decimal{sums.b}), FpNumber::of(Decimal{sums.a}),
                          std::nullopt});
  return out;
}

void retain_rows_before(std::vector<FpBarSlot>& bars, std::int64_t bound) {
  std::erase_if(bars, [bound](const FpBarSlot& bar) {
    const auto t = bar_time(bar);
    return !t || *t >= bound;
  });
}

FootprintDoc merge_candle_history(FootprintDoc doc, const std::vector<Candle>& older, const std::vector<Candle>& newer,
                                  const ArchivedMinutes& archived, std::int64_t span_ms) {
  if (!doc.is_object()) return doc;
  std::vector<FpBarSlot> bars;
  if (doc.has_bars()) bars = std::move(doc.bars());

  std::optional<std::int64_t> first_ms;
  if (!bars.empty())
    if (auto t = bar_time(bars.front())) first_ms = saturating_mul(*t, 1000);

  if (first_ms) {
    auto it = std::find_if(older.begin(), older.end(), [&](const Candle& c) { return c.t == *first_ms; });
    if (it != older.end()) fold_candle_into_bar(bars.front(), *it);
  }

  std::unordered_set<std::int64_t> known;
  known.reserve(bars.size() + older.size() + newer.size());
  for (const FpBarSlot& bar : bars)
    if (auto t = bar_time(bar)) known.insert(*t);

  std::vector<FpBarSlot> out;
  out.reserve(bars.size() + older.size() + newer.size());
  for (const Candle& c : older) {
    if (first_ms && c.t >= *first_ms) continue;
    const std::int64_t s = floor_div<std::int64_t>(c.t, 1000);
    if (!known.insert(s).second) continue;
    out.push_back(bar_from_candle(c, s, archived, span_ms));
  }
  for (FpBarSlot& bar : bars) out.push_back(std::move(bar));

  std::uint64_t gap = 0;
  for (const Candle& c : newer) {
    if (first_ms && c.t < *first_ms) continue;
    const std::int64_t s = floor_div<std::int64_t>(c.t, 1000);
    if (!known.insert(s).second) continue;
    gap = saturating_add_u64(gap, 1);
    out.push_back(bar_from_candle(c, s, archived, span_ms));
  }

  if (gap > 0) {
    // Bars without an integer "t" sort before all others.
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> order;
    order.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(bar_time(out[i]), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<FpBarSlot> sorted;
    sorted.reserve(out.size());
    for (const auto& [t, i] : order) sorted.push_back(std::move(out[i]));
    out = std::move(sorted);
  }

  doc.set_bars(std::move(out));
  if (gap > 0) doc.set("gap_fill", Json(gap));
  return doc;
}

}  // namespace qel::history
