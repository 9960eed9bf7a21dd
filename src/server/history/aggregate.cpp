/*
 * Folds candles into bars of one timeframe, one candle at a time. add floors each candle's time to
 * seconds, finds its bucket through bucket_start and bucket_end, and reuses the cached second
 * range of the last bucket computed. A candle then folds into the newest bar, opens a new bar, or,
 * when it comes out of order, folds or inserts at its sorted place and clears the ascending flag.
 * A one-minute timeframe keeps candles exactly as given.
 */
#include "server/history/aggregate.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qel::history {

namespace {

// Rounds toward negative infinity: floor_div(-1500, 1000) gives -2, not -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t saturating_ms(std::int64_t seconds) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) {
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

}  // namespace

// The larger (smaller) of two values, a NaN side ignored (NaN only when both are). Inline
// rather than std::fmax/fmin, which are library calls on the rollup's hot path.
inline double max_of(double a, double b) { return std::isnan(a) || a < b ? b : a; }
inline double min_of(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// Trades saturate at the uint64 maximum. Volume and delta are plain sums.
void fold_candle(Candle& b, const Candle& c) {
  b.high = max_of(b.high, c.high);
  b.low = min_of(b.low, c.low);
  b.close = c.close;
  b.volume += c.volume;
  b.delta += c.delta;
  if (__builtin_add_overflow(b.trades, c.trades, &b.trades)) b.trades = std::numeric_limits<std::uint64_t>::max();
}

CandleAggregator::CandleAggregator(const Timeframe& tf)
    : tf_(tf), identity_(tf.unit == TimeUnit::Minutes && tf.count == 1) {}

std::int64_t CandleAggregator::bucket_ms(std::int64_t s) {
  const std::int64_t start = bucket_start(tf_, s);
  const std::int64_t end = bucket_end(tf_, s);
  start_ms_ = saturating_ms(start);
  // The range is kept only when s lies inside it. Otherwise lo_ = hi_ = 0 is empty, so the next
  // candle recomputes its bucket.
  if (start <= s && s < end) {
    lo_ = start;
    hi_ = end;
  } else {
    lo_ = hi_ = 0;
  }
  return start_ms_;
}

void CandleAggregator::add(const Candle& c) {
  const std::uint64_t index = inputs_++;
  if (identity_) {
    // In the identity case, candles with equal times are kept as separate bars. newest_first_
    // moves only when the time changes.
    if (!bars_.empty() && c.t < bars_.back().t) ascending_ = false;
    if (bars_.empty() || c.t != bars_.back().t) newest_first_ = index;
    bars_.push_back(c);
    return;
  }
  const std::int64_t s = floor_div(c.t, 1000);
  const std::int64_t b = s >= lo_ && s < hi_ ? start_ms_ : bucket_ms(s);  // mostly the last bucket again
  if (!bars_.empty() && bars_.back().t == b) {
    fold_candle(bars_.back(), c);
    return;
  }
  if (bars_.empty() || b > bars_.back().t) {
    bars_.push_back(c);
    bars_.back().t = b;
    newest_first_ = index;
    return;
  }
  ascending_ = false;
  // lower_bound relies on bars_ staying sorted by t: appends only go past the back, and inserts go
  // to the sorted place.
  auto it = std::lower_bound(bars_.begin(), bars_.end(), b, [](const Candle& x, std::int64_t v) { return x.t < v; });
  if (it != bars_.end() && it->t == b) {
    fold_candle(*it, c);
  } else {
    Candle fresh = c;
    fresh.t = b;
    bars_.insert(it, fresh);
  }
}

std::vector<Candle> aggregate_candles(const std::vector<Candle>& candles, const Timeframe& tf) {
  // A one-minute timeframe returns a copy of the input without any bucketing.
  if (tf.unit == TimeUnit::Minutes && tf.count == 1) return candles;
  CandleAggregator agg(tf);
  for (const Candle& c : candles) agg.add(c);
  return agg.take();
}

}  // namespace qel::history
