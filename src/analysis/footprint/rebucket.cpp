#include "analysis/footprint/rebucket.h"

#include <algorithm>
#include <limits>
#include <map>

#include "analysis/footprint/live_export.h"
#include "core/wide.h"

namespace qel {
namespace {

struct Ohlc {
  Decimal o, h, l, c;
};

// One price row of a bucket: the sums of "b" (sell) and "a" (buy) as 128-bit counts.
struct RowSums {
  Decimal price;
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
  std::vector<RowSums> rows;  // ascending by price, one per price
};

std::int64_t clamp_i64(__int128 v) {
  return v > std::numeric_limits<std::int64_t>::max() || v < std::numeric_limits<std::int64_t>::min()
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// The fold of bars into buckets: each bar opens (or finds) its bucket, then, when its prices
// read, is taken into it with its rows. Bars that come in ascending time (`ascending`) fill one
// bucket after the other, each written out as soon as the next one opens.
class BucketFold {
 public:
  BucketFold(const Timeframe& tf, Decimal height, std::uint64_t value_area_permille, bool ascending)
      : tf_(tf),
        height_(height),
        permille_(static_cast<std::int64_t>(
            std::min<std::uint64_t>(value_area_permille, std::numeric_limits<std::int64_t>::max()))),
        ascending_(ascending) {}

  // The bucket of a bar at `t` (seconds), created when new; a bar whose prices do not read
  // stops here and leaves the bucket as it is.
  void open_bar(std::int64_t t) {
    const std::int64_t start = bucket_start(tf_, t);
    if (current_ && start == current_start_) return;
    if (!ascending_) {
      current_ = &buckets_[start];
    } else {
      if (current_) write_bucket(current_start_, *current_);
      std::vector<RowSums> rows = std::move(open_.rows);
      rows.clear();  // its room is kept for the next bucket
      open_ = Bucket{};
      open_.rows = std::move(rows);
      current_ = &open_;
    }
    current_start_ = start;
  }

  // The prices and trade count of the bar opened last.
  void take_bar(std::int64_t t, const Ohlc& ohlc, std::optional<std::uint64_t> trades) {
    Bucket& bucket = *current_;
    if (!bucket.started) {
      bucket.started = true;
      bucket.high = ohlc.h;
      bucket.low = ohlc.l;
      bucket.has_open = true;
      bucket.open = ohlc.o;
      bucket.open_t = t;
      // The first bar's close is taken whatever its time: a bucket before 1970 would otherwise
      // never pass the test below against the start value 0 and show a close of 0.0.
      bucket.close_t = t;
    } else if (!bucket.has_open || t <= bucket.open_t) {
      bucket.has_open = true;
      bucket.open = ohlc.o;
      bucket.open_t = t;
    }
    if (t >= bucket.close_t) {
      bucket.close = ohlc.c;
      bucket.close_t = t;
    }
    bucket.high = std::max(bucket.high, ohlc.h);
    bucket.low = std::min(bucket.low, ohlc.l);
    if (trades) {
      std::uint64_t sum;
      bucket.trades =
          __builtin_add_overflow(bucket.trades, *trades, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
    }
  }

  // One price row of the bar taken last; its rows reach the bucket at `end_bar`.
  void add_level(Decimal p, Decimal b, Decimal a) {
    const Decimal row = height_.units >= 1 ? Decimal{floor_to_step(p.units, height_.units)} : p;
    pending_.push_back(RowSums{row, b.units, a.units});
  }

  // The rows of the bar taken last added into its bucket's rows (sums of whole 64-bit counts:
  // the order of the additions does not change them).
  void end_bar() {
    if (pending_.empty()) return;
    auto by_price = [](const RowSums& x, const RowSums& y) { return x.price < y.price; };
    if (!std::is_sorted(pending_.begin(), pending_.end(), by_price))
      std::sort(pending_.begin(), pending_.end(), by_price);
    std::vector<RowSums>& rows = current_->rows;
    merged_.clear();
    merged_.reserve(rows.size() + pending_.size());
    auto a = rows.begin();
    auto b = pending_.begin();
    auto push = [&](const RowSums& r) {
      if (!merged_.empty() && merged_.back().price == r.price) {
        merged_.back().sell = add_saturating_i128(merged_.back().sell, r.sell);
        merged_.back().buy = add_saturating_i128(merged_.back().buy, r.buy);
      } else {
        merged_.push_back(r);
      }
    };
    while (a != rows.end() || b != pending_.end()) {
      if (b == pending_.end() || (a != rows.end() && a->price <= b->price))
        push(*a++);
      else
        push(*b++);
    }
    rows.swap(merged_);
    pending_.clear();
  }

  // One bar per bucket that took prices, in ascending bucket start.
  std::vector<FpBarSlot> finish() {
    if (ascending_) {
      if (current_) write_bucket(current_start_, *current_);
    } else {
      out_.reserve(buckets_.size());
      for (const auto& [start, bucket] : buckets_) write_bucket(start, bucket);
    }
    current_ = nullptr;
    return std::move(out_);
  }

 private:
  void write_bucket(std::int64_t start, const Bucket& bucket) {
    // A bucket none of whose bars had readable prices never started: it has no prices to show.
    if (!bucket.started) return;
    bar_.levels.clear();  // the room of the last bucket's rows is used again
    bar_.levels.reserve(bucket.rows.size());
    for (const RowSums& r : bucket.rows)
      bar_.levels.push_back_ordered(r.price, FootprintLevel{Decimal{clamp_i64(r.sell)}, Decimal{clamp_i64(r.buy)}, 0});
    const auto poc = point_of_control(bar_);
    const auto area = value_area(bar_, permille_);
    const auto marks = imbalance_marks(bar_, kDefaultImbalanceRatioMilli, kDefaultImbalanceMinVolume, height_,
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
    auto mark_it = marks.begin();
    for (const RowSums& r : bucket.rows) {
      volume = add_saturating_i128(volume, add_saturating_i128(r.sell, r.buy));
      delta = add_saturating_i128(delta, add_saturating_i128(r.buy, -r.sell));
      FpLevel level{FpNumber::of(r.price), FpNumber::of_wide(r.sell), FpNumber::of_wide(r.buy), std::nullopt};
      while (mark_it != marks.end() && mark_it->first < r.price) ++mark_it;
      if (mark_it != marks.end() && mark_it->first == r.price) mark_price_level(level, mark_it->second);
      fb.levels.push_back(std::move(level));
    }
    fb.volume = FpNumber::of_wide(volume);
    fb.delta = FpNumber::of_wide(delta);
    fb.tail.reserve(3);
    if (poc) fb.tail.push_back(FpMember{"poc", FpNumber::of(*poc)});
    if (area) {
      fb.tail.push_back(FpMember{"val", FpNumber::of(area->first)});
      fb.tail.push_back(FpMember{"vah", FpNumber::of(area->second)});
    }
    out_.emplace_back(std::move(fb));
  }

  Timeframe tf_;
  Decimal height_;
  std::int64_t permille_;
  bool ascending_;
  std::map<std::int64_t, Bucket> buckets_;  // all buckets, when the bars may come in any order
  Bucket open_;                             // the one bucket being filled, when they ascend
  Bucket* current_ = nullptr;
  std::int64_t current_start_ = 0;
  std::vector<RowSums> pending_, merged_;
  LiveBar bar_;
  std::vector<FpBarSlot> out_;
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

void add_levels(BucketFold& fold, const FpBarSlot& slot) {
  if (const auto* b = std::get_if<FpBar>(&slot)) {
    for (const FpLevel& l : b->levels) {
      auto p = fp_decimal(l.p), bid = fp_decimal(l.b), ask = fp_decimal(l.a);
      if (p && bid && ask) fold.add_level(*p, *bid, *ask);
    }
    return;
  }
  const Json& j = std::get<Json>(slot);
  auto it = j.find("levels");
  if (it == j.end() || !it->is_array()) return;
  for (const Json& l : *it) {
    auto p = json_decimal_field(l, "p"), bid = json_decimal_field(l, "b"), ask = json_decimal_field(l, "a");
    if (p && bid && ask) fold.add_level(*p, *bid, *ask);
  }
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

  // Whether the bars that count come in ascending "t" (a live answer's bars do).
  bool ascending = true;
  std::optional<std::int64_t> last_t;
  for (const FpBarSlot& slot : doc.bars()) {
    if (const auto* j = std::get_if<Json>(&slot); j && !j->is_object()) continue;
    const auto t = bar_time(slot);
    if (!t) continue;
    if (last_t && *t < *last_t) {
      ascending = false;
      break;
    }
    last_t = t;
  }
  BucketFold fold(tf, height, value_area_permille, ascending);
  for (const FpBarSlot& slot : doc.bars()) {
    if (const auto* j = std::get_if<Json>(&slot); j && !j->is_object()) continue;
    const auto t = bar_time(slot);
    if (!t) continue;
    fold.open_bar(*t);
    const auto ohlc = read_ohlc(slot);
    if (!ohlc) continue;
    fold.take_bar(*t, *ohlc, read_trades(slot));
    add_levels(fold, slot);
    fold.end_bar();
  }
  FootprintDoc result = doc.with_bars(fold.finish());
  if (height != doc_tick) result.set("display_tick", FpNumber::of(height).value);
  return result;
}

std::vector<FpBarSlot> rebucket_live_bars(const std::vector<const LiveBar*>& bars, std::uint32_t rows,
                                          const Timeframe& tf, std::uint64_t value_area_permille) {
  // The row height is the export's "display_tick" as it reads back, as for its document.
  const Decimal height = decimal_of_double(live_export_display_tick(rows)).value_or(Decimal{1'000'000'000});
  const std::uint32_t n = live_export_rows(rows);
  const bool ascending = std::is_sorted(bars.begin(), bars.end(), [](const LiveBar* a, const LiveBar* b) {
    return a->open_ns / 1'000'000'000 < b->open_ns / 1'000'000'000;
  });
  BucketFold fold(tf, height, value_area_permille, ascending);
  for (const LiveBar* bar : bars) {
    // The export bar's "t" (whole seconds, toward zero) and numbers, as they read back.
    const std::int64_t t = bar->open_ns / 1'000'000'000;
    fold.open_bar(t);
    auto o = printed_decimal(bar->open), h = printed_decimal(bar->high), l = printed_decimal(bar->low),
         c = printed_decimal(bar->close);
    if (!o || !h || !l || !c) continue;
    fold.take_bar(t, Ohlc{*o, *h, *l, *c}, bar->trades);
    for (const auto& row : regroup_levels(*bar, kLiveNativeTick, n)) {
      auto p = printed_decimal(row.price), bid = printed_decimal(row.level.bid_volume),
           ask = printed_decimal(row.level.ask_volume);
      if (p && bid && ask) fold.add_level(*p, *bid, *ask);
    }
    fold.end_bar();
  }
  return fold.finish();
}

}  // namespace qel
