#include "server/history/candle_merge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "core/decimal.h"
#include "core/wide.h"

namespace qel::history {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// A float written with nine digits after the point (rounded to nearest, ties to even, as the
// fixed-point text of its exact binary value) and read back as a Decimal: the count is formed
// from the float's mantissa and exponent directly. None for NaN, infinities and values whose
// count does not fit (the smallest count is never produced).
std::optional<Decimal> archived_decimal(double v) {
  if (!(std::fabs(v) < 1e10)) return std::nullopt;
  // Below 2^20 the product v x 1e9 is within 1/8 of the exact one; when it is also within 1/4 of
  // a whole number, that number is the rounded count (archived volumes and prices always are).
  if (std::fabs(v) < 1'048'576.0) {
    const double scaled = v * 1e9;
    const double nearest = std::nearbyint(scaled);
    if (std::fabs(scaled - nearest) < 0.25) return Decimal{static_cast<std::int64_t>(nearest)};
  }
  int exp = 0;
  const double frac = std::frexp(std::fabs(v), &exp);  // |v| = frac x 2^exp, frac in [0.5, 1)
  const auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
  const int shift = 53 - exp;  // |v| = mant / 2^shift
  unsigned __int128 scaled = static_cast<unsigned __int128>(mant) * 1'000'000'000u;
  unsigned __int128 count;
  if (shift <= 0) {
    count = scaled << -shift;  // not reached below 1e10, kept for clarity
  } else if (shift >= 100) {
    count = 0;  // below 2^-17 x 1e-9: rounds to zero
  } else {
    count = scaled >> shift;
    const unsigned __int128 rem = scaled - (count << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rem > half || (rem == half && (count & 1) != 0)) ++count;
  }
  if (count > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto units = static_cast<std::int64_t>(count);
  return Decimal{std::signbit(v) ? -units : units};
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

// The members of a JSON object appended in order without looking keys up (every key is new).
using Members = Json::object_t::Container;
Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

Json level_object(const FpLevel& l) {
  Json level(Json::value_t::object);
  Members& m = members_of(level);
  m.reserve(3);
  m.emplace_back("p", l.p.value);
  m.emplace_back("b", l.b.value);
  m.emplace_back("a", l.a.value);
  return level;
}

FpBarSlot bar_from_candle(const Candle& c, std::int64_t second, std::vector<FpLevel> rows) {
  const double numbers[] = {c.open, c.high, c.low, c.close, c.volume, c.delta};
  if (std::all_of(std::begin(numbers), std::end(numbers), [](double v) { return std::isfinite(v); })) {
    // Typed: the levels keep their exact counts for the analysis that follows.
    FpBar bar;
    bar.t = second;
    bar.o = FpNumber::of_double(c.open);
    bar.h = FpNumber::of_double(c.high);
    bar.l = FpNumber::of_double(c.low);
    bar.c = FpNumber::of_double(c.close);
    bar.volume = FpNumber::of_double(c.volume);
    bar.delta = FpNumber::of_double(c.delta);
    bar.trades = c.trades;
    bar.trades_after_delta = true;
    bar.levels = std::move(rows);
    bar.tail.push_back(FpMember{"archived", Json(true)});
    return bar;
  }
  // A missing number is written as null, which only a JSON bar holds.
  Json levels(Json::value_t::array);
  auto& arr = levels.get_ref<Json::array_t&>();
  arr.reserve(rows.size());
  for (const FpLevel& l : rows) arr.push_back(level_object(l));
  FpBarSlot slot(std::in_place_type<Json>, Json::value_t::object);
  Members& m = members_of(std::get<Json>(slot));
  m.reserve(10);
  m.emplace_back("t", second);
  m.emplace_back("o", finite_or_null(c.open));
  m.emplace_back("h", finite_or_null(c.high));
  m.emplace_back("l", finite_or_null(c.low));
  m.emplace_back("c", finite_or_null(c.close));
  m.emplace_back("volume", finite_or_null(c.volume));
  m.emplace_back("delta", finite_or_null(c.delta));
  m.emplace_back("trades", c.trades);
  m.emplace_back("levels", std::move(levels));
  m.emplace_back("archived", true);
  return slot;
}

// The bar times already taken: an open-addressing table sized once for every time it can hold.
class SecondSet {
 public:
  explicit SecondSet(std::size_t most) {
    std::size_t n = 16;
    while (n < most * 2) n *= 2;
    slots_.assign(n, kEmpty);
  }
  // Whether `s` was new.
  bool insert(std::int64_t s) {
    if (s == kEmpty) return !std::exchange(has_empty_value_, true);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(s) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == s) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = s;
        return true;
      }
    }
  }

 private:
  static constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::min();
  static std::size_t hash(std::int64_t s) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(s) * 0x9E3779B97F4A7C15ull) >> 17);
  }
  std::vector<std::int64_t> slots_;
  bool has_empty_value_ = false;
};

}  // namespace

void fold_candle_into_bar(FpBarSlot& bar, const Candle& candle) {
  if (auto* typed = std::get_if<FpBar>(&bar))
    fold_typed(*typed, candle);
  else
    fold_json(std::get<Json>(bar), candle);
}

namespace {

struct PricedRow {
  std::int64_t price, b, a;  // a volume that does not convert counts as 0
};

void push_converted(std::vector<PricedRow>& rows, const ArchiveRow& row) {
  const auto price = archived_decimal(row.price);
  if (!price) return;
  const auto bid = archived_decimal(row.bid);
  const auto ask = archived_decimal(row.ask);
  rows.push_back(PricedRow{price->units, bid ? bid->units : 0, ask ? ask->units : 0});
}

// Rows in the order they came, summed per price into ascending levels.
std::vector<FpLevel> sum_by_price(std::vector<PricedRow> rows) {
  // Stable: each price's volumes are summed in the order the rows came. One minute's rows come
  // ascending already.
  auto by_price = [](const PricedRow& x, const PricedRow& y) { return x.price < y.price; };
  if (!std::is_sorted(rows.begin(), rows.end(), by_price)) std::stable_sort(rows.begin(), rows.end(), by_price);
  std::vector<FpLevel> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size();) {
    std::int64_t b = 0, a = 0;
    std::size_t j = i;
    for (; j < rows.size() && rows[j].price == rows[i].price; ++j) {
      b = saturating_add(b, rows[j].b);
      a = saturating_add(a, rows[j].a);
    }
    out.push_back(FpLevel{FpNumber::of(Decimal{rows[i].price}), FpNumber::of(Decimal{b}), FpNumber::of(Decimal{a}),
                          std::nullopt});
    i = j;
  }
  return out;
}

// Below 2^40 a count of 1e-8 written as a float and read back by `archived_decimal` is exactly ten
// times the count (the float's error stays far under a quarter of a 1e-9 unit).
constexpr std::int64_t kExactVolumeBound = kArchiveExactVolumeBound;
// A bar's rows are summed in a table indexed by row when their rows span at most this many.
constexpr std::int64_t kMaxRowSpan = std::int64_t{1} << 20;

// Rows of one height, in [low, high], summed per row in whole counts (their volumes never
// negative), then each row's price converted once and the levels summed per price.
// `add_all(add)` calls add(row, ask, bid) for every row.
template <class AddAll>
std::vector<FpLevel> row_table_levels(std::int32_t low, std::int32_t high, std::uint32_t height, double tick,
                                      AddAll&& add_all) {
  const std::int64_t span = static_cast<std::int64_t>(high) - low + 1;
  struct Sum {
    std::int64_t b = 0, a = 0;
    bool seen = false;
  };
  std::vector<Sum> sums(static_cast<std::size_t>(span));
  add_all([&](std::int32_t row, std::int64_t ask, std::int64_t bid) {
    Sum& s = sums[static_cast<std::size_t>(static_cast<std::int64_t>(row) - low)];
    s.b = saturating_add(s.b, bid * 10);
    s.a = saturating_add(s.a, ask * 10);
    s.seen = true;
  });
  std::vector<PricedRow> priced;
  for (std::int64_t k = 0; k < span; ++k) {
    const Sum& s = sums[static_cast<std::size_t>(k)];
    if (!s.seen) continue;
    const double price = static_cast<double>(low + k) * static_cast<double>(height) * tick;
    if (const auto p = archived_decimal(price)) priced.push_back(PricedRow{p->units, s.b, s.a});
  }
  return sum_by_price(std::move(priced));
}

// The levels of rows of one row height whose volumes are all in [0, 2^40), summed per row in whole
// counts: each row's price is converted once. Sums of counts that are never negative saturate to
// the same value in any order, so the result equals the float path's. None when the rows do not
// qualify. `for_each(f)` calls f(const ArchiveMinuteRow&) for each row, the same rows each time.
template <class ForEachRow>
std::optional<std::vector<FpLevel>> whole_count_levels(ForEachRow&& for_each, double tick) {
  std::size_t count = 0;
  bool fits = true;
  std::uint32_t height = 0;
  std::int32_t low = 0, high = 0;
  for_each([&](const ArchiveMinuteRow& r) {
    if (count++ == 0) {
      height = r.height;
      low = high = r.row;
    }
    if (r.height != height || r.ask < 0 || r.bid < 0 || r.ask >= kExactVolumeBound || r.bid >= kExactVolumeBound)
      fits = false;
    low = std::min(low, r.row);
    high = std::max(high, r.row);
  });
  if (count == 0) return std::vector<FpLevel>{};
  if (!fits) return std::nullopt;
  if (static_cast<std::int64_t>(high) - low + 1 > kMaxRowSpan) return std::nullopt;
  return row_table_levels(low, high, height, tick, [&](auto&& add) {
    for_each([&](const ArchiveMinuteRow& r) { add(r.row, r.ask, r.bid); });
  });
}

// The levels of days read in place whose cells are plain (one cell a place, whole volumes) at
// their file's row height: each cell is a row, so this is `whole_count_levels` of those rows,
// summed straight from the cells. None when a day in the window does not qualify.
std::optional<std::vector<FpLevel>> plain_cell_levels(const ArchivedCells& archived, std::int64_t from,
                                                      std::int64_t end) {
  if (!archived.rows.empty()) return std::nullopt;
  struct Run {
    const ArchiveCell* lo;
    const ArchiveCell* hi;
    const ArchiveDay* day;
  };
  std::vector<Run> runs;
  std::uint32_t height = 0;
  for (const ArchiveDayWindow& w : archived.days) {
    const auto [lo, hi] = w.cells_within(from, end);
    if (lo == hi) continue;
    if (w.factor != 1 || !w.day->cells_plain || (!runs.empty() && w.height != height)) return std::nullopt;
    height = w.height;
    runs.push_back(Run{lo, hi, w.day.get()});
  }
  if (runs.empty()) return std::vector<FpLevel>{};
  // The table spans the days' rows when that is no longer than the window's cells (a long bar):
  // the rows the window lacks are not seen and give no level. Otherwise the window's own rows.
  std::int32_t low = runs.front().lo->row, high = low;
  std::size_t cells = 0;
  std::int32_t day_low = std::numeric_limits<std::int32_t>::max(), day_high = std::numeric_limits<std::int32_t>::min();
  for (const Run& r : runs) {
    cells += static_cast<std::size_t>(r.hi - r.lo);
    day_low = std::min(day_low, r.day->low_row);
    day_high = std::max(day_high, r.day->high_row);
  }
  const std::int64_t day_span = static_cast<std::int64_t>(day_high) - day_low + 1;
  if (day_span <= kMaxRowSpan && static_cast<std::uint64_t>(day_span) <= cells) {
    low = day_low;
    high = day_high;
  } else {
    for (const Run& r : runs)
      for (const ArchiveCell* c = r.lo; c != r.hi; ++c) {
        // Branches, not min/max: the rows seldom widen the range, and a vectorised reduction over
        // these 24-byte cells is slower.
        if (c->row < low)
          low = c->row;
        else if (c->row > high)
          high = c->row;
      }
  }
  if (static_cast<std::int64_t>(high) - low + 1 > kMaxRowSpan) return std::nullopt;
  return row_table_levels(low, high, height, archived.tick, [&](auto&& add) {
    for (const Run& r : runs)
      for (const ArchiveCell* c = r.lo; c != r.hi; ++c) add(c->row, c->ask, c->bid);
  });
}

// Where the archive's minutes hold in [start_ms, start_ms + max(span_ms, 60000)).
std::pair<std::int64_t, std::int64_t> window_of(std::int64_t start_ms, std::int64_t span_ms) {
  return {start_ms, saturating_add(start_ms, std::max(span_ms, kMinuteMs))};
}

}  // namespace

std::vector<FpLevel> archived_levels(const ArchivedMinutes& archived, std::int64_t start_ms, std::int64_t span_ms) {
  const auto [from, end] = window_of(start_ms, span_ms);
  const auto last = archived.lower_bound(end);
  auto first = archived.lower_bound(from);
  if (first == last) return {};
  std::vector<PricedRow> rows;
  rows.reserve(first->second.size());
  for (auto it = first; it != last; ++it)
    for (const ArchiveRow& row : it->second) push_converted(rows, row);
  return sum_by_price(std::move(rows));
}

std::vector<FpLevel> archived_levels(const ArchivedCells& archived, std::int64_t start_ms, std::int64_t span_ms) {
  const auto [from, end] = window_of(start_ms, span_ms);
  if (auto levels = plain_cell_levels(archived, from, end)) return std::move(*levels);
  auto window = [&, from = from, end = end](auto&& f) { archived.for_each_row(from, end, f); };
  if (auto levels = whole_count_levels(window, archived.tick)) return std::move(*levels);
  std::vector<PricedRow> rows;
  window([&](const ArchiveMinuteRow& r) { push_converted(rows, archived.as_row(r)); });
  return sum_by_price(std::move(rows));
}

void retain_rows_before(std::vector<FpBarSlot>& bars, std::int64_t bound) {
  std::erase_if(bars, [bound](const FpBarSlot& bar) {
    const auto t = bar_time(bar);
    return !t || *t >= bound;
  });
}

namespace {

template <class Archived>
CappedMerge merge_capped(FootprintDoc doc, const std::vector<Candle>& older, const std::vector<Candle>& newer,
                         const Archived& archived, std::int64_t span_ms, std::size_t keep_newest) {
  if (!doc.is_object()) return {std::move(doc), 0};
  std::vector<FpBarSlot> bars;
  if (doc.has_bars()) bars = std::move(doc.bars());

  std::optional<std::int64_t> first_ms;
  if (!bars.empty())
    if (auto t = bar_time(bars.front())) first_ms = saturating_mul(*t, 1000);

  if (first_ms) {
    auto it = std::find_if(older.begin(), older.end(), [&](const Candle& c) { return c.t == *first_ms; });
    if (it != older.end()) fold_candle_into_bar(bars.front(), *it);
  }

  SecondSet known(bars.size() + older.size() + newer.size());
  for (const FpBarSlot& bar : bars)
    if (auto t = bar_time(bar)) known.insert(*t);

  // Which candles become bars, chosen before any bar is built.
  std::vector<std::size_t> from_older, from_newer;
  for (std::size_t i = 0; i < older.size(); ++i) {
    if (first_ms && older[i].t >= *first_ms) continue;
    if (known.insert(floor_div<std::int64_t>(older[i].t, 1000))) from_older.push_back(i);
  }
  std::uint64_t gap = 0;
  for (std::size_t i = 0; i < newer.size(); ++i) {
    if (first_ms && newer[i].t < *first_ms) continue;
    if (!known.insert(floor_div<std::int64_t>(newer[i].t, 1000))) continue;
    gap = saturating_add_u64(gap, 1);
    from_newer.push_back(i);
  }

  // The merged answer in its final order, as places: the chosen older candles, the answer's own
  // bars, the chosen newer candles. With newer candles added the places are stably sorted by
  // "t" (bars without an integer "t" first).
  const std::size_t n_older = from_older.size(), n_own = bars.size();
  const std::size_t total = n_older + n_own + from_newer.size();
  auto candle_of = [&](std::size_t place) -> const Candle& {
    return place < n_older ? older[from_older[place]] : newer[from_newer[place - n_older - n_own]];
  };
  std::vector<std::size_t> order(total);
  for (std::size_t i = 0; i < total; ++i) order[i] = i;
  if (gap > 0) {
    std::vector<std::optional<std::int64_t>> key(total);
    for (std::size_t i = 0; i < total; ++i)
      key[i] = i >= n_older && i < n_older + n_own ? bar_time(bars[i - n_older])
                                                   : std::optional(floor_div<std::int64_t>(candle_of(i).t, 1000));
    auto by_time = [&](std::size_t x, std::size_t y) { return key[x] < key[y]; };
    if (!std::is_sorted(order.begin(), order.end(), by_time)) std::stable_sort(order.begin(), order.end(), by_time);
  }

  // Only the newest `keep_newest` places are built; the older ones are counted.
  const std::size_t dropped = total > keep_newest ? total - keep_newest : 0;
  std::vector<FpBarSlot> out;
  out.reserve(total - dropped);
  for (std::size_t k = dropped; k < total; ++k) {
    const std::size_t place = order[k];
    if (place >= n_older && place < n_older + n_own) {
      out.push_back(std::move(bars[place - n_older]));
    } else {
      const Candle& c = candle_of(place);
      out.push_back(bar_from_candle(c, floor_div<std::int64_t>(c.t, 1000), archived_levels(archived, c.t, span_ms)));
    }
  }

  doc.set_bars(std::move(out));
  if (gap > 0) doc.set("gap_fill", Json(gap));
  return {std::move(doc), dropped};
}

}  // namespace

CappedMerge merge_candle_history_capped(FootprintDoc doc, const std::vector<Candle>& older,
                                        const std::vector<Candle>& newer, const ArchivedMinutes& archived,
                                        std::int64_t span_ms, std::size_t keep_newest) {
  return merge_capped(std::move(doc), older, newer, archived, span_ms, keep_newest);
}

CappedMerge merge_candle_history_capped(FootprintDoc doc, const std::vector<Candle>& older,
                                        const std::vector<Candle>& newer, const ArchivedCells& archived,
                                        std::int64_t span_ms, std::size_t keep_newest) {
  return merge_capped(std::move(doc), older, newer, archived, span_ms, keep_newest);
}

FootprintDoc merge_candle_history(FootprintDoc doc, const std::vector<Candle>& older, const std::vector<Candle>& newer,
                                  const ArchivedMinutes& archived, std::int64_t span_ms) {
  return merge_candle_history_capped(std::move(doc), older, newer, archived, span_ms,
                                     std::numeric_limits<std::size_t>::max())
      .doc;
}

}  // namespace qel::history
