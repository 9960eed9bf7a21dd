#include "server/live/venue_source.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/std.h>

#include "ingest/venues/binance_bybit.h"
#include "store/raw_file.h"

namespace qel {
namespace {

TradeAggressor aggressor(Side side) {
  switch (side) {
    case Side::Buy:
      return TradeAggressor::Buy;
    case Side::Sell:
      return TradeAggressor::Sell;
    default:
      return TradeAggressor::Unknown;
  }
}

SegmentCache fresh_segment(std::int64_t bar_seconds) {
  SegmentCache c;
  c.accumulator = new_bar_accumulator(bar_seconds);
  return c;
}

// Shares the segment's bars: completed bars once each, the open bar until it changes.
void share_bars(SegmentCache& entry) {
  const auto& completed = entry.accumulator.completed;
  for (std::size_t i = entry.shared_completed.size(); i < completed.size(); ++i)
    entry.shared_completed.push_back(std::make_shared<const LiveBar>(completed[i]));
  if (entry.accumulator.open_bar && !entry.shared_open)
    entry.shared_open = std::make_shared<const LiveBar>(*entry.accumulator.open_bar);
}

}  // namespace

std::vector<SharedBar> fold_segment_bars(std::map<SegmentKey, SegmentCache>& cache, std::vector<JoinedBar>& joined) {
  // Every segment's bars in path order, each segment's ascending; a stable sort by open time
  // (ms) keeps that order among bars of one time, which are then folded with merge_live_bar. A
  // bar held by one segment only is shared, not copied. Segments overlap only where an hour
  // turns, so the list is nearly sorted already.
  std::vector<std::pair<std::int64_t, const SharedBar*>> all;
  std::size_t n = 0;
  for (auto& [key, entry] : cache) {
    share_bars(entry);
    n += entry.shared_completed.size() + (entry.shared_open ? 1 : 0);
  }
  all.reserve(n);
  for (auto& [key, entry] : cache) {
    for (const SharedBar& b : entry.shared_completed) all.emplace_back(b->open_ns / 1'000'000, &b);
    if (entry.shared_open) all.emplace_back(entry.shared_open->open_ns / 1'000'000, &entry.shared_open);
  }
  auto by_time = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(all.begin(), all.end(), by_time)) std::stable_sort(all.begin(), all.end(), by_time);
  std::vector<SharedBar> out;
  out.reserve(all.size());
  std::vector<JoinedBar> now;
  auto before = joined.begin();
  for (std::size_t i = 0; i < all.size();) {
    const std::int64_t key = all[i].first;
    std::size_t j = i + 1;
    while (j < all.size() && all[j].first == key) ++j;
    if (j == i + 1) {
      out.push_back(*all[i].second);
      i = j;
      continue;
    }
    JoinedBar made{key, {}, nullptr};
    for (std::size_t k = i; k < j; ++k) made.parts.push_back(*all[k].second);
    while (before != joined.end() && before->key < key) ++before;
    if (before != joined.end() && before->key == key && before->parts == made.parts) {
      made.joined = before->joined;
    } else {
      auto bar = std::make_shared<LiveBar>(*made.parts.front());
      for (std::size_t k = 1; k < made.parts.size(); ++k) merge_live_bar(*bar, *made.parts[k]);
      made.joined = std::move(bar);
    }
    out.push_back(made.joined);
    now.push_back(std::move(made));
    i = j;
  }
  joined = std::move(now);
  return out;
}

std::shared_ptr<VenueSource> new_venue_source(const std::filesystem::path& data_dir, std::string_view venue_name,
                                              std::string_view symbol, std::chrono::nanoseconds refresh_period) {
  auto source = std::make_shared<VenueSource>();
  source->capture_dir = data_dir / "raw" / venue_name / symbol / "trades";
  source->refresh_period = refresh_period;
  source->decoder = &decode_trades_binance_usdm;
  source->symbol = std::string(symbol);
  if (auto v = venue_from_name(venue_name)) source->venue = *v;
  return source;
}

void accumulate_trade(BarAccumulator& acc, const Trade& trade) {
  accumulate_fill(acc, TradeFill{trade.exchange_ns, trade.price, trade.size, aggressor(trade.side)},
                  trade.instrument);
}

bool is_directory_path(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec) && !ec;
}

std::vector<CaptureSegment> list_capture_segments(const std::filesystem::path& capture_dir, bool& listed) {
  std::vector<CaptureSegment> out;
  std::error_code ec;
  std::filesystem::directory_iterator top(capture_dir, ec);
  listed = !ec;
  if (ec) return out;
  for (auto it = top; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sub_ec;
    std::filesystem::directory_iterator inner(it->path(), sub_ec);
    if (sub_ec) continue;
    std::string day = it->path().filename().string();
    for (auto jt = inner; jt != std::filesystem::directory_iterator(); jt.increment(sub_ec)) {
      if (sub_ec) break;
      const std::filesystem::path& p = jt->path();
      if (p.native().ends_with(".jsonl.gz")) out.push_back(CaptureSegment{{day, p.filename().string()}, p});
    }
  }
  // Every segment is exactly one level down: ordering (day, file) is the paths' order.
  std::sort(out.begin(), out.end(), [](const CaptureSegment& a, const CaptureSegment& b) { return a.key < b.key; });
  return out;
}

Expected<void, std::string> refresh_venue_source(VenueSource& source) {
  bool listed = false;
  std::vector<CaptureSegment> segments = list_capture_segments(source.capture_dir, listed);
  if (!listed || segments.empty())
    return unexpected(fmt::format("There are no capture segments in {}. Check that qel-recorder is running.",
                                  source.capture_dir.string()));
  const std::uint64_t available = segments.size();
  if (segments.size() > source.segments_kept)
    segments.erase(segments.begin(), segments.end() - static_cast<std::ptrdiff_t>(source.segments_kept));
  const std::uint64_t read = segments.size();

  // Segment-cache lock, then (briefly) the snapshot lock; never the other way round. The new
  // snapshot is published before the cache lock is let go: a refresh that read later lines can
  // then never be overwritten by one that read earlier lines and published after it.
  {
    auto cache = source.cache.lock();
    if (cache.broken()) return unexpected(std::string("live footprint cache is poisoned"));
    bool changed = false;
    for (auto it = cache->begin(); it != cache->end();) {
      const bool kept = std::binary_search(segments.begin(), segments.end(), it->first,
                                           [](const auto& a, const auto& b) {
                                             if constexpr (std::is_same_v<std::decay_t<decltype(a)>, SegmentKey>)
                                               return a < b.key;
                                             else
                                               return a.key < b;
                                           });
      if (!kept) {
        it = cache->erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    std::vector<Trade> trades;
    for (const auto& [key, path] : segments) {
      const auto stamp = identify_file(path);
      if (!stamp) continue;
      if (!stamp->regular) {
        // Not a file (a pipe would block the read, a device never ends): unreadable.
        changed = true;
        continue;
      }
      auto found = cache->find(key);
      if (found != cache->end() && found->second.size == stamp->size && found->second.modified &&
          *found->second.modified == stamp->mtime_ns)
        continue;
      // The lines of the file from line `base` on: read on from the last complete member when
      // the same file only grew; otherwise the whole file (the raw-file reader on any doubt).
      std::optional<SegmentTail> tail;
      std::optional<RawFile> raw;
      std::uint64_t base = 0;
      if (found != cache->end()) {
        const SegmentCache& e = found->second;
        if (e.resume.valid && e.device == stamp->device && e.inode == stamp->inode && stamp->size > e.size) {
          tail = read_segment_tail(path, e.resume);
          base = e.resume.lines_at_offset;
          if (tail && (base > e.lines_consumed || base + tail->lines.size() < e.lines_consumed)) tail.reset();
        }
      }
      if (!tail) {
        base = 0;
        tail = read_segment_tail(path, SegmentResume{});
      }
      if (!tail) {
        auto whole = read_raw_file(path);
        if (!whole) {
          changed = true;
          continue;
        }
        raw = std::move(*whole);
      }
      const std::vector<RawLine>& lines = tail ? tail->lines : raw->lines;
      const std::uint64_t total = base + lines.size();
      if (found == cache->end()) found = cache->emplace(key, fresh_segment(source.bar_seconds)).first;
      SegmentCache& entry = found->second;
      // Fewer lines than consumed: the file was rewritten; read it from its first line.
      if (total < entry.lines_consumed) entry = fresh_segment(source.bar_seconds);
      if (total > entry.lines_consumed) entry.shared_open.reset();
      for (std::uint64_t i = entry.lines_consumed; i < total; ++i) {
        const RawLine& line = lines[i - base];
        trades.clear();
        source.decoder(line.payload, line.timestamp, trades);
        for (const Trade& t : trades) accumulate_trade(entry.accumulator, t);
      }
      entry.lines_consumed = total;
      entry.size = stamp->size;
      entry.modified = stamp->mtime_ns;
      entry.device = stamp->device;
      entry.inode = stamp->inode;
      entry.resume = tail ? tail->resume : SegmentResume{};
      changed = true;
    }
    if (!changed) {
      auto snap = source.snapshot.read();
      if (!snap.broken() && *snap) return {};
    }
    auto snapshot = std::make_shared<LiveSnapshot>();
    snapshot->bars = fold_segment_bars(*cache, source.joined_bars);
    snapshot->segments_read = read;
    snapshot->segments_available = available;
    auto w = source.snapshot.write();
    if (!w.broken()) *w = std::move(snapshot);
  }
  return {};
}

Expected<std::shared_ptr<const LiveSnapshot>, std::string> latest_snapshot(VenueSource& source) {
  {
    auto r = source.snapshot.read();
    if (!r.broken() && *r) return std::shared_ptr<const LiveSnapshot>(*r);
  }
  auto refreshed = refresh_venue_source(source);
  if (!refreshed) return unexpected(std::move(refreshed.error()));
  auto r = source.snapshot.read();
  if (!r.broken() && *r) return std::shared_ptr<const LiveSnapshot>(*r);
  return unexpected(std::string("no snapshot after refresh"));
}

}  // namespace qel
