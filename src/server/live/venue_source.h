#pragma once
// A live venue source: the recorder's hourly capture segments of one venue and symbol, read
// incrementally into footprint bars and published as an immutable shared snapshot.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/footprint/bar.h"
#include "core/expected.h"
#include "core/guarded.h"
#include "core/identity.h"
#include "ingest/trade.h"
#include "server/live/segment_reader.h"

namespace qel {

// Appends the trades of one recorded frame to `out` (a venue's decoder callback, or a test's).
using FrameDecoder = std::function<void(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out)>;

using SharedBar = std::shared_ptr<const LiveBar>;

// The bars of one refresh, ascending by open time, one bar per open time. Never changed once
// published; bars that did not change between refreshes are shared with the previous snapshot.
struct LiveSnapshot {
  std::vector<SharedBar> bars;
  std::uint64_t segments_read = 0;
  std::uint64_t segments_available = 0;
};

// A segment's place under the capture directory: its day folder and file name, ordered as
// paths are compared (component by component).
using SegmentKey = std::pair<std::string, std::string>;

struct CaptureSegment {
  SegmentKey key;
  std::filesystem::path path;
};

struct SegmentCache {
  BarAccumulator accumulator;
  std::uint64_t size = 0;
  std::optional<__int128> modified;  // mtime in ns; absent in a fresh entry
  std::uint64_t lines_consumed = 0;
  // Where an appended file can be read on from, and which file that offset belongs to.
  SegmentResume resume;
  std::uint64_t device = 0, inode = 0;
  // Completed bars already shared with snapshots (a prefix of accumulator.completed), and the
  // open bar as last shared (dropped when new trades arrive).
  std::vector<SharedBar> shared_completed;
  SharedBar shared_open;
};

// A bar joined from the bars of one open time held by several segments (where an hour turns),
// kept so that the next rebuild reuses it while those bars stay the same objects.
struct JoinedBar {
  std::int64_t key = 0;  // open time, ms
  std::vector<SharedBar> parts;
  SharedBar joined;
};

struct VenueSource {
  std::filesystem::path capture_dir;
  std::chrono::nanoseconds refresh_period{100'000'000};
  FrameDecoder decoder;
  std::int64_t bar_seconds = 60;
  std::uint64_t segments_kept = 48;
  std::string symbol;
  Venue venue = Venue::BinanceUsdm;
  Guarded<std::map<SegmentKey, SegmentCache>> cache;
  std::vector<JoinedBar> joined_bars;  // by key; touched only under the cache lock
  GuardedShared<std::shared_ptr<const LiveSnapshot>> snapshot;
};

using VenueSourceList = std::vector<std::shared_ptr<VenueSource>>;

// data dir/raw/venue/symbol/trades, the binance-usdm decoder, 60-second bars, 48 segments.
std::shared_ptr<VenueSource> new_venue_source(const std::filesystem::path& data_dir, std::string_view venue_name,
                                              std::string_view symbol, std::chrono::nanoseconds refresh_period);

// Feeds one trade to a bar accumulator.
void accumulate_trade(BarAccumulator& acc, const Trade& trade);

// The capture segments (one level below the capture directory, ending in ".jsonl.gz"), sorted
// by path; none when the directory cannot be listed.
std::vector<CaptureSegment> list_capture_segments(const std::filesystem::path& capture_dir, bool& listed);

Expected<void, std::string> refresh_venue_source(VenueSource& source);
// The bars of the cached segments folded per open time (ms) with merge_live_bar, in ascending
// order; segments' bars are shared, only bars joined across segments are new (or reused from
// the previous fold when made of the same bars). Call under the cache lock.
// `joined` holds the joined bars of the previous fold and is given those of this one.
std::vector<SharedBar> fold_segment_bars(std::map<SegmentKey, SegmentCache>& cache, std::vector<JoinedBar>& joined);
Expected<std::shared_ptr<const LiveSnapshot>, std::string> latest_snapshot(VenueSource& source);

// Whether the path's metadata (links followed) shows a directory.
bool is_directory_path(const std::filesystem::path& path);

}  // namespace qel
