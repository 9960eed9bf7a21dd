/*
 * Builds footprint bars from trade fills and analyses one bar at a time. accumulate_fill buckets
 * each fill into a time-aligned bar and into a price row of LevelRows, a sorted vector with a
 * last-touched hint; a fill with a later open time moves the current bar into the completed list.
 * regroup_levels folds native rows into coarser ones, and point_of_control, value_area,
 * find_imbalances and imbalance_marks read those rows. Volume and count sums in the rows either
 * saturate or keep the old value, so a huge input clamps instead of wrapping.
 */
#include "analysis/footprint/bar.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/wide.h"
#include "json/plain_number.h"

namespace qel {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t add_saturating_i64(std::int64_t a, std::int64_t b) { return saturating_add(a, b); }

// Bid plus ask in 128 bits, so two int64 extremes cannot overflow.
__int128 level_volume(const FootprintLevel& l) {
  return static_cast<__int128>(l.bid_volume.units) + l.ask_volume.units;
}

}  // namespace

std::uint32_t add_saturating_u32(std::uint32_t a, std::uint32_t b) {
  std::uint32_t r;
  // On wrap the count pins at the maximum; e.g. 4294967295 + 1 stays 4294967295.
  if (__builtin_add_overflow(a, b, &r)) return std::numeric_limits<std::uint32_t>::max();
  return r;
}

Decimal add_or_keep(Decimal a, Decimal b) {
  std::int64_t r;
  // Unlike add_saturating, an overflowing sum drops b entirely, so a volume added this way stops
  // growing rather than clamping.
  if (__builtin_add_overflow(a.units, b.units, &r)) return a;
  return Decimal{r};
}

Decimal add_saturating(Decimal a, Decimal b) { return Decimal{add_saturating_i64(a.units, b.units)}; }

__int128 add_saturating_i128(__int128 a, __int128 b) {
  __int128 r;
  // Overflow can only happen when b pushes past the limit in its own direction, so b's sign picks
  // the bound.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI128Max : kI128Min;
  return r;
}

FootprintLevel& LevelRows::at_or_insert(Decimal price) {
  // Trades cluster at one price, so the hinted row is checked first; the bound check covers a hint
  // left past the end after clear or a merge.
  if (last_ < rows_.size() && rows_[last_].price == price) return rows_[last_].level;
  if (rows_.empty() || rows_.back().price < price) {  // rows read in rising order: no search
    rows_.push_back(Row{price, {}});
    last_ = rows_.size() - 1;
    return rows_.back().level;
  }
  // Otherwise a binary search finds the first row not below price; inserting there keeps the
  // vector ascending with one row per price, shifting the later rows.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), price,
                             [](const Row& r, Decimal p) { return r.price < p; });
  if (it == rows_.end() || it->price != price) it = rows_.insert(it, Row{price, {}});
  // The hint follows the returned row, since an insert may have moved the old hinted row's index.
  last_ = static_cast<std::size_t>(it - rows_.begin());
  return it->level;
}

// The binary search needs ascending rows, which at_or_insert and add_rows keep and
// push_back_ordered leaves to its caller.
const FootprintLevel* LevelRows::find(Decimal price) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), price,
                             [](const Row& r, Decimal p) { return r.price < p; });
  if (it == rows_.end() || it->price != price) return nullptr;
  return &it->level;
}

void LevelRows::push_back_ordered(Decimal price, const FootprintLevel& level) {
  // No order check: a price not above the last row would break the ordering that find and
  // at_or_insert depend on.
  rows_.push_back(Row{price, level});
}

void LevelRows::add_rows(const LevelRows& from) {
  if (from.rows_.empty()) return;
  // Two-pointer merge of two ascending lists into a fresh vector; e.g. prices {1,3} and {2,3} give
  // 1, 2 and a 3 whose bid, ask and trades are summed.
  std::vector<Row> merged;
  merged.reserve(rows_.size() + from.rows_.size());
  auto a = rows_.begin();
  auto b = from.rows_.begin();
  while (a != rows_.end() || b != from.rows_.end()) {
    // Takes from this side while the other is spent or this price is lower; equal prices fall to
    // the third branch.
    if (b == from.rows_.end() || (a != rows_.end() && a->price < b->price)) {
      merged.push_back(*a++);
    } else if (a == rows_.end() || b->price < a->price) {
      merged.push_back(*b++);  // a zero row plus b's values
    } else {
      Row r = *a++;
      r.level.bid_volume = add_saturating(r.level.bid_volume, b->level.bid_volume);
      r.level.ask_volume = add_saturating(r.level.ask_volume, b->level.ask_volume);
      r.level.trades = add_saturating_u32(r.level.trades, b->level.trades);
      ++b;
      merged.push_back(r);
    }
  }
  rows_ = std::move(merged);
  // The merge can move any row's index, so the hint resets to 0, which at_or_insert checks against
  // the size before use.
  last_ = 0;
}

// Seconds become nanoseconds with overflow clamped toward the sign of bar_seconds; e.g. 60 gives
// 60,000,000,000. A zero or negative result makes accumulate_fill open each bar at its fill's own
// time.
BarAccumulator new_bar_accumulator(std::int64_t bar_seconds) {
  BarAccumulator acc;
  std::int64_t ns;
  if (__builtin_mul_overflow(bar_seconds, std::int64_t{1'000'000'000}, &ns))
    ns = bar_seconds > 0 ? kI64Max : kI64Min;
  acc.bar_ns = ns;
  // 100,000,000 units per 0.1 row means one unit is 1e-9, the same scale FpNumber::of divides by.
  acc.row_step = 100'000'000;
  return acc;
}

std::int64_t floor_to_step(std::int64_t x, std::int64_t step) {
  // Callers pass step > 0.
  std::int64_t q = x / step;
  // C++ division truncates toward zero, so a negative non-multiple needs one step lower; e.g. x =
  // -7, step = 5: q = -1, then -2, result -10.
  if ((x % step != 0) && (x < 0)) --q;
  std::int64_t r;
  // Only q * step can overflow, e.g. near the int64 minimum with a large step; the result clamps
  // by q's sign.
  if (__builtin_mul_overflow(q, step, &r)) return q >= 0 ? kI64Max : kI64Min;
  return r;
}

void accumulate_fill(BarAccumulator& acc, const TradeFill& fill, const Instrument& instrument) {
  const std::int64_t t = fill.time_ns;
  std::int64_t open = t;
  // Bars align to multiples of bar_ns from time zero, r being the non-negative remainder: with
  // one-minute bars t = 90s opens at 60s and t = -30s at -60s. If t - r would overflow, the bar
  // opens at t.
  if (acc.bar_ns > 0) {
    std::int64_t r = t % acc.bar_ns;
    if (r < 0) r += acc.bar_ns;
    std::int64_t o;
    if (!__builtin_sub_overflow(t, r, &o)) open = o;
  }
  const Decimal p = fill.price;
  bool start = !acc.open_bar.has_value();
  // Only a later open time closes the bar; a fill older than the open bar is still added to it, so
  // a late fill never reopens a completed bar.
  if (!start && open > acc.open_bar->open_ns) {
    acc.completed.push_back(std::move(*acc.open_bar));
    acc.open_bar.reset();
    start = true;
  }
  if (start) {
    LiveBar& b = acc.open_bar.emplace();
    b.open_ns = open;
    // end_ns is the next bar's open, clamped at the int64 limits.
    b.end_ns = add_saturating_i64(open, acc.bar_ns);
    // All four prices start at the first fill, so the updates below leave high and low unchanged
    // for it.
    b.open = b.high = b.low = b.close = p;
    b.instrument = instrument;
  }
  LiveBar& bar = *acc.open_bar;
  if (p > bar.high) bar.high = p;
  if (p < bar.low) bar.low = p;
  bar.close = p;
  bar.trades = add_saturating_u32(bar.trades, 1);
  // The row is the fill price floored to the row step; e.g. 100.37 with a 0.1 step lands in row
  // 100.3. A non-positive step keeps the exact price.
  const Decimal row = acc.row_step > 0 ? Decimal{floor_to_step(p.units, acc.row_step)} : p;
  FootprintLevel& level = bar.levels.at_or_insert(row);
  level.trades = add_saturating_u32(level.trades, 1);
  // Buy-aggressor size goes to ask; Sell and Unknown both land in bid volume.
  if (fill.side == TradeAggressor::Buy)
    level.ask_volume = add_or_keep(level.ask_volume, fill.size);
  else
    level.bid_volume = add_or_keep(level.bid_volume, fill.size);
}

std::vector<LiveBar> accumulated_bars(const BarAccumulator& acc) {
  std::vector<LiveBar> out;
  out.reserve(acc.completed.size() + 1);
  out = acc.completed;
  if (acc.open_bar) out.push_back(*acc.open_bar);
  return out;
}

LevelRows regroup_levels(const LiveBar& bar, Decimal tick, std::uint32_t rows) {
  // Zero rows is taken as one, so the step is at least one tick.
  const std::int64_t n = rows == 0 ? 1 : rows;
  std::int64_t step;
  // An overflowing product with a positive tick becomes the largest step, folding the prices into
  // very few rows; a negative tick returns the rows as they are.
  if (__builtin_mul_overflow(tick.units, n, &step)) {
    if (tick.units < 0) return bar.levels;
    step = kI64Max;
  }
  // A zero or negative step leaves the bar's rows unchanged.
  if (step <= 0) return bar.levels;
  LevelRows out;
  out.reserve(bar.levels.size());
  // Rows come in ascending order, so their floors do too: merge into the last row.
  std::optional<Decimal> last;
  FootprintLevel acc;
  for (const auto& row : bar.levels) {
    const Decimal p{floor_to_step(row.price.units, step)};
    // Flushes the running row when the floored price changes; e.g. step 0.5 with rows 100.1,
    // 100.3, 100.6 gives 100.0 (the first two summed) and 100.5.
    if (last && *last != p) {
      out.push_back_ordered(*last, acc);
      acc = FootprintLevel{};
    }
    last = p;
    // add_or_keep: a volume that would overflow the group total leaves it as it was.
    acc.bid_volume = add_or_keep(acc.bid_volume, row.level.bid_volume);
    acc.ask_volume = add_or_keep(acc.ask_volume, row.level.ask_volume);
    acc.trades = add_saturating_u32(acc.trades, row.level.trades);
  }
  if (last) out.push_back_ordered(*last, acc);
  return out;
}

// Sums in 128 bits, so the int64 rows of one bar cannot overflow it.
__int128 ask_total(const LiveBar& bar) {
  __int128 s = 0;
  for (const auto& r : bar.levels) s += r.level.ask_volume.units;
  return s;
}

__int128 bid_total(const LiveBar& bar) {
  __int128 s = 0;
  for (const auto& r : bar.levels) s += r.level.bid_volume.units;
  return s;
}

namespace {
// Needs a non-empty list, which its callers check; strict > keeps the first, lowest-priced row
// among equal maxima.
std::size_t poc_index(const LevelRows& rows) {
  std::size_t best = 0;
  __int128 best_v = level_volume(rows[0].level);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const __int128 v = level_volume(rows[i].level);
    if (v > best_v) {
      best = i;
      best_v = v;
    }
  }
  return best;
}
}  // namespace

std::optional<Decimal> point_of_control(const LiveBar& bar) {
  if (bar.levels.empty()) return std::nullopt;
  return bar.levels[poc_index(bar.levels)].price;
}

std::optional<std::pair<Decimal, Decimal>> value_area(const LiveBar& bar, std::int64_t permille) {
  const LevelRows& rows = bar.levels;
  if (rows.empty()) return std::nullopt;
  const std::size_t poc = poc_index(rows);
  const Decimal poc_price = rows[poc].price;
  // A zero or negative total gives a one-price area at the point of control.
  const __int128 total = ask_total(bar) + bid_total(bar);
  if (total <= 0) return std::make_pair(poc_price, poc_price);
  __int128 target;
  // target = total * permille / 1000; e.g. total 1000 units at 700 permille gives 700. An
  // overflowing product falls back to the largest target, so the loop takes every row.
  if (__builtin_mul_overflow(total, static_cast<__int128>(permille), &target))
    target = kI128Max;
  else
    target /= 1000;
  const std::size_t n = rows.size();
  std::vector<__int128> u(n);
  for (std::size_t i = 0; i < n; ++i) u[i] = level_volume(rows[i].level);
  std::size_t lo = poc, hi = poc;
  __int128 acc = u[poc];
  // Grows outward from the point of control two rows at a time, comparing the next two above with
  // the next two below, ties going up. E.g. volumes [5,1,10,4,4] with the point of control at 10:
  // above 4+4=8 beats below 1+5=6, so both upper rows join first.
  while (acc < target) {
    const bool above = hi + 1 < n;
    const bool below = lo > 0;
    // Every row taken: the area is the whole bar even when the target is not reached.
    if (!above && !below) break;
    __int128 up = 0, down = 0;
    if (above) up = u[hi + 1] + (hi + 2 < n ? u[hi + 2] : 0);
    if (below) down = u[lo - 1] + (lo >= 2 ? u[lo - 2] : 0);
    if (above && (!below || up >= down)) {
      acc = add_saturating_i128(acc, u[hi + 1]);
      ++hi;
      // The second row joins only if it exists, so a step at an edge takes one row.
      if (hi + 1 < n) {
        acc = add_saturating_i128(acc, u[hi + 1]);
        ++hi;
      }
    } else {
      acc = add_saturating_i128(acc, u[lo - 1]);
      --lo;
      if (lo >= 1) {
        acc = add_saturating_i128(acc, u[lo - 1]);
        --lo;
      }
    }
  }
  return std::make_pair(rows[lo].price, rows[hi].price);
}

namespace {
// floor(num * 1000 / den) >= ratio, with den > 0 and num > 0.
bool ratio_reaches(std::int64_t num, std::int64_t den, std::uint64_t ratio_milli) {
  // Multiplying in 128 bits keeps num * 1000 from overflowing, and the division floors because
  // both values are positive.
  const __int128 r = static_cast<__int128>(num) * 1000 / den;
  return r >= static_cast<__int128>(ratio_milli);
}
}  // namespace

std::vector<Imbalance> find_imbalances(const LiveBar& bar, std::uint64_t ratio_milli,
                                       Decimal min_volume, Decimal step) {
  std::vector<Imbalance> out;
  // A non-positive step gives no neighbour rows to compare, so nothing is found.
  if (step.units <= 0) return out;
  // The rows are ascending by price: the rows one step below and above each row are found by two
  // cursors that only move up (each stops where a binary search would).
  const LevelRows& rows = bar.levels;
  // The cursor walk below holds only on ascending rows; otherwise each lookup goes through
  // LevelRows::find.
  const bool ascending = std::is_sorted(rows.begin(), rows.end(),
                                        [](const LevelRows::Row& a, const LevelRows::Row& b) { return a.price < b.price; });
  std::size_t below_at = 0, above_at = 0;
  auto row_at = [&](std::size_t& cursor, Decimal price) -> const FootprintLevel* {
    if (!ascending) return rows.find(price);
    while (cursor < rows.size() && rows[cursor].price < price) ++cursor;
    return cursor < rows.size() && rows[cursor].price == price ? &rows[cursor].level : nullptr;
  };
  for (const auto& row : rows) {
    const Decimal p = row.price;
    const FootprintLevel* below = row_at(below_at, Decimal{add_saturating_i64(p.units, -step.units)});
    const FootprintLevel* above = row_at(above_at, Decimal{add_saturating_i64(p.units, step.units)});
    const std::int64_t ask = row.level.ask_volume.units;
    const std::int64_t bid = row.level.bid_volume.units;
    // A buy compares this row's ask with the bid one step below; a zero or negative bid there
    // counts as reached. E.g. ask 3.0, bid below 1.0, ratio 3000: 3000 >= 3000 marks a buy.
    const bool buy = below != nullptr && ask >= min_volume.units && ask > 0 &&
                     (below->bid_volume.units <= 0 ||
                      ratio_reaches(ask, below->bid_volume.units, ratio_milli));
    // A sell mirrors it: this row's bid against the ask one step above.
    const bool sell = above != nullptr && bid >= min_volume.units && bid > 0 &&
                      (above->ask_volume.units <= 0 ||
                       ratio_reaches(bid, above->ask_volume.units, ratio_milli));
    // A row that is both a buy and a sell is not reported.
    if (buy != sell) out.push_back(Imbalance{p, buy ? ImbalanceSide::Buy : ImbalanceSide::Sell});
  }
  return out;
}

ImbalanceMarks imbalance_marks(const LiveBar& bar, std::uint64_t ratio_milli, Decimal min_volume,
                               Decimal step, std::uint64_t stack) {
  std::vector<Imbalance> found = find_imbalances(bar, ratio_milli, min_volume, step);
  // Sorting by price lets runs be found between neighbours; the stable sort keeps find order for
  // equal prices.
  std::stable_sort(found.begin(), found.end(),
                   [](const Imbalance& a, const Imbalance& b) { return a.price < b.price; });
  std::vector<bool> stacked(found.size(), false);
  std::size_t run_start = 0;
  // Marks the run [run_start, end) as stacked when it holds at least stack entries; a stack of 0
  // or 1 stacks every imbalance.
  auto close_run = [&](std::size_t end) {
    if (end - run_start >= stack)
      for (std::size_t k = run_start; k < end; ++k) stacked[k] = true;
  };
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (i > run_start) {
      const Imbalance& last = found[i - 1];
      // A run continues only on the same side exactly one step above the previous price; e.g. step
      // 0.5, buys at 100.0, 100.5 and 101.0 with stack 3 are all stacked.
      const bool continues =
          found[i].side == last.side &&
          found[i].price.units == add_saturating_i64(last.price.units, step.units);
      if (!continues) {
        close_run(i);
        run_start = i;
      }
    }
  }
  // The loop closes a run only when the next one starts, so the final run is closed here.
  if (!found.empty()) close_run(found.size());
  ImbalanceMarks out;
  for (std::size_t i = 0; i < found.size(); ++i)
    out[found[i].price] = ImbalanceMark{found[i].side, static_cast<bool>(stacked[i])};
  return out;
}

Expected<std::uint64_t, std::string> parse_value_area_percent(double percent) {
  // NaN, infinities and values outside 0..100 fail; e.g. 70 gives 70000 and 12.34 gives 12340.
  if (std::isfinite(percent) && percent >= 0 && percent <= 100)
    return static_cast<std::uint64_t>(std::round(percent * 1000));
  return unexpected(fmt::format("value area must be 0-100 percent, got {}", format_plain_double(percent)));
}

void merge_live_bar(LiveBar& into, const LiveBar& from) {
  // High and low only widen, so the order of merges does not change them.
  if (from.high > into.high) into.high = from.high;
  if (from.low < into.low) into.low = from.low;
  // Ties favour from, so merging bars with equal ends takes from's close.
  if (from.end_ns >= into.end_ns) {
    into.close = from.close;
    into.end_ns = from.end_ns;
  }
  into.trades = add_saturating_u32(into.trades, from.trades);
  into.levels.add_rows(from.levels);
}

}  // namespace qel
