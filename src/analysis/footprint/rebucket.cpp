#include "analysis/footprint/rebucket.h"

#include <limits>
#include <map>

#include "core/wide.h"

namespace qel {
namespace {

struct RowSums {
  __int128 sell = 0;
  __int128 buy = 0;
};

struct Bucket {
  bool has_open = false;
  Decimal open;
  std::int64_t open_t = 0;
  Decimal close;
  std::int64_t close_t = 0;
  bool started = false;
  Decimal high, low;
  std::uint64_t trades = 0;
  std::map<Decimal, RowSums> rows;
};

struct Ohlc {
  Decimal o, h, l, c;
};

std::optional<Ohlc> read_ohlc(const FpBarSlot& slot) {
  if (const auto* b = std::get_if<FpBar>(&slot)) {
    auto o = fp_decimal(b->o), h = fp_decimal(b->h), l = fp_decimal(b->l), c = fp_decimal(b->c);
    if (!o || !h || !l || !c) return std::nullopt;
    return Ohlc{*o, *h, *l, *c};
  }
  const Json& j = std::get<Json>(slot);
  auto o = json_decimal_field(j, "o"), h = json_decimal_field(j, "h"), l = json_decimal_field(j, "l"),
       c = json_decimal_field(j, "c");
  if (!o || !h || !l || !c) return std::nullopt;
  return Ohlc{*o, *h, *l, *c};
}

std::optional<std::uint64_t> read_trades(const FpBarSlot& slot) {
  if (const auto* b = std::get_if<FpBar>(&slot)) return b->trades;
  const Json& j = std::get<Json>(slot);
  auto it = j.find("trades");
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::int64_t clamp_i64(__int128 v) {
  return v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min()
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

void add_row(Bucket& bucket, Decimal height, Decimal p, Decimal b, Decimal a) {
  const Decimal row = height.units >= 1 ? Decimal{floor_to_step(p.units, height.units)} : p;
  RowSums& sums = bucket.rows[row];
  sums.sell = add_saturating_i128(sums.sell, b.units);
  sums.buy = add_saturating_i128(sums.buy, a.units);
}

}  // namespace

Expected<FootprintDoc, std::string> rebucket_footprint(const FootprintDoc& doc, const Timeframe& tf,
                                                       std::uint64_t value_area_permille, bool regroup,
                                                       Decimal requested_height) {
  if (!doc.is_object() || !doc.has_bars()) return unexpected(std::string("footprint export has no `bars`"));
  const Json* tick_json = doc.get("display_tick");
  const Decimal doc_tick =
      (tick_json ? json_number_decimal(*tick_json) : std::nullopt).value_or(Decimal{1'000'000'000});
  const Decimal height = regroup ? std::max(requested_height, doc_tick) : doc_tick;

  std::map<std::int64_t, Bucket> buckets;
  for (const FpBarSlot& slot : doc.bars()) {
    if (const auto* j = std::get_if<Json>(&slot); j && !j->is_object()) continue;
    const auto t = bar_time(slot);
    if (!t) continue;
    Bucket& bucket = buckets[bucket_start(tf, *t)];
    const auto ohlc = read_ohlc(slot);
    if (!ohlc) continue;
    if (!bucket.started) {
      bucket.started = true;
      bucket.high = ohlc->h;
      bucket.low = ohlc->l;
      bucket.has_open = true;
      bucket.open = ohlc->o;
      bucket.open_t = *t;
      // The first bar's close is taken whatever its time: a bucket before 1970 would otherwise
      // never pass the test below against the start value 0 and show a close of 0.0.
      bucket.close_t = *t;
    } else if (!bucket.has_open || *t <= bucket.open_t) {
      bucket.has_open = true;
      bucket.open = ohlc->o;
      bucket.open_t = *t;
    }
    if (*t >= bucket.close_t) {
      bucket.close = ohlc->c;
      bucket.close_t = *t;
    }
    bucket.high = std::max(bucket.high, ohlc->h);
    bucket.low = std::min(bucket.low, ohlc->l);
    if (const auto n = read_trades(slot)) {
      std::uint64_t sum;
      bucket.trades = __builtin_add_overflow(bucket.trades, *n, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
    if (const auto* b = std::get_if<FpBar>(&slot)) {
      for (const FpLevel& l : b->levels) {
        auto p = fp_decimal(l.p), bid = fp_decimal(l.b), ask = fp_decimal(l.a);
        if (p && bid && ask) add_row(bucket, height, *p, *bid, *ask);
      }
    } else {
      const Json& j = std::get<Json>(slot);
      auto it = j.find("levels");
      if (it != j.end() && it->is_array()) {
        for (const Json& l : *it) {
          auto p = json_decimal_field(l, "p"), bid = json_decimal_field(l, "b"), ask = json_decimal_field(l, "a");
          if (p && bid && ask) add_row(bucket, height, *p, *bid, *ask);
        }
      }
    }
  }

  std::vector<FpBarSlot> out;
  out.reserve(buckets.size());
  LiveBar bar;
  for (const auto& [start, bucket] : buckets) {
    // A bucket none of whose bars had readable prices never started: it has no prices to show.
    if (!bucket.started) continue;
    bar.levels = LevelRows{};
    bar.levels.reserve(bucket.rows.size());
    for (const auto& [p, sums] : bucket.rows)
      bar.levels.push_back_ordered(p, FootprintLevel{Decimal{clamp_i64(sums.sell)}, Decimal{clamp_i64(sums.buy)}, 0});
    const auto poc = point_of_control(bar);
    const auto area = value_area(bar, static_cast<std::int64_t>(std::min<std::uint64_t>(
                                          value_area_permille, std::numeric_limits<std::int64_t>::max())));
    const auto marks = imbalance_marks(bar, kDefaultImbalanceRatioMilli, kDefaultImbalanceMinVolume, height,
                                       kDefaultImbalanceStack);
    __int128 volume = 0, delta = 0;
    FpBar fb;
    fb.t = start;
    fb.o = FpNumber::of(bucket.has_open ? bucket.open : bucket.close);
    fb.h = FpNumber::of(bucket.high);
    fb.l = FpNumber::of(bucket.low);
    fb.c = FpNumber::of(bucket.close);
    fb.trades = bucket.trades;
    fb.levels.reserve(bucket.rows.size());
    for (const auto& [p, sums] : bucket.rows) {
      volume = add_saturating_i128(volume, add_saturating_i128(sums.sell, sums.buy));
      delta = add_saturating_i128(delta, add_saturating_i128(sums.buy, -sums.sell));
      FpLevel level{FpNumber::of(p), FpNumber::of_wide(sums.sell), FpNumber::of_wide(sums.buy), std::nullopt};
      if (auto m = marks.find(p); m != marks.end()) mark_price_level(level, m->second);
      fb.levels.push_back(std::move(level));
    }
    fb.volume = FpNumber::of_wide(volume);
    fb.delta = FpNumber::of_wide(delta);
    if (poc) fb.tail.push_back(FpMember{"poc", FpNumber::of(*poc)});
    if (area) {
      fb.tail.push_back(FpMember{"val", FpNumber::of(area->first)});
      fb.tail.push_back(FpMember{"vah", FpNumber::of(area->second)});
    }
    out.emplace_back(std::move(fb));
  }
  FootprintDoc result = doc.with_bars(std::move(out));
  if (height != doc_tick) result.set("display_tick", FpNumber::of(height).value);
  return result;
}

}  // namespace qel
