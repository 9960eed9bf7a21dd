/*
 * Creates one venue source per feed-table entry and sets that entry's decoder, symbol and venue on
 * it. VenueSnapshotWalk is a lazy cursor over a list: each call yields the next usable source, and
 * venue_snapshots drains it into a vector.
 */
#include "server/live/venue_list.h"

#include <algorithm>
#include <exception>

#include "ingest/feeds.h"

namespace qel {

VenueSourceList build_venue_sources(const std::filesystem::path& data_dir, std::chrono::nanoseconds refresh_period,
                                    std::int64_t bar_seconds, std::uint64_t segments) {
  VenueSourceList out;
  out.reserve(VENUE_FEEDS.size());
  for (const VenueFeed& feed : VENUE_FEEDS) {
    auto source = new_venue_source(data_dir, display_venue(feed.venue), feed.symbol, refresh_period);
    source->decoder = feed.decoder;
    // With bar length 60 the source keeps its defaults. Otherwise, for example, (10, 4) gives 10 s
    // and 4 segments, and (0, 0) gives 1 s and 1 segment.
    if (bar_seconds != 60) {
      source->bar_seconds = bar_seconds >= 2 ? bar_seconds : 1;
      source->segments_kept = segments == 0 ? 1 : segments;
    }
    source->symbol = std::string(feed.symbol);
    source->venue = feed.venue;
    out.push_back(std::move(source));
  }
  return out;
}

std::optional<std::pair<std::size_t, std::shared_ptr<const LiveSnapshot>>> VenueSnapshotWalk::next_venue_snapshot() {
  while (at_ < sources_.size()) {
    // The cursor advances before any check, so a skipped or failed source is never revisited, and
    // the next call resumes after the one just returned.
    const std::size_t i = at_++;
    VenueSource& source = *sources_[i];
    if (!names_.empty() &&
        std::find(names_.begin(), names_.end(), display_venue(source.venue)) == names_.end())
      continue;
    if (!is_directory_path(source.capture_dir)) continue;
    try {
      // When no snapshot has been published yet, this refreshes the source, which reads capture
      // files on the calling thread.
      auto snap = latest_snapshot(source);
      if (!snap) continue;
      return std::make_pair(i, std::move(*snap));
    } catch (const std::exception&) {
      continue;  // a failing source is passed over like any other
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::size_t, std::shared_ptr<const LiveSnapshot>>> venue_snapshots(
    const VenueSourceList& sources, const std::vector<std::string>& names) {
  std::vector<std::pair<std::size_t, std::shared_ptr<const LiveSnapshot>>> out;
  // The walk holds references to sources and names, so it must not outlive them; here it is local
  // to the call.
  VenueSnapshotWalk walk(sources, names);
  while (auto p = walk.next_venue_snapshot()) out.push_back(std::move(*p));
  return out;
}

}  // namespace qel
