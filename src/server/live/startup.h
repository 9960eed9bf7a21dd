#pragma once
// What start-up builds and starts for the footprint: the chart source, the two venue-source
// lists, the archive of footprint days and the memo of archived-bar analyses, and the three
// worker threads that keep the live sources fresh.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "server/analysis/archived.h"
#include "server/fpc/archive.h"
#include "server/live/chart_source.h"
#include "server/live/venue_source.h"

namespace qel {

struct FootprintMembers {
  std::shared_ptr<FootprintSource> chart_source;
  VenueSourceList sources_60s;  // bar length 60, the newest 48 segments
  VenueSourceList sources_10s;  // bar length 10, the newest 4 segments
  std::shared_ptr<FootprintArchive> footprint_archive;
  std::shared_ptr<MarksMemo> archived_marks;
};

// The chart refresh period of [chart] server_refresh_ms (already clamped to 20..10000).
inline std::chrono::nanoseconds chart_refresh_period(std::int64_t refresh_ms) {
  return std::chrono::milliseconds(refresh_ms);
}

// Builds the members and logs the chart source's description.
FootprintMembers build_footprint_members(const std::filesystem::path& export_path,
                                         const std::filesystem::path& data_dir, std::int64_t refresh_ms);

// The chart source's thread body: ends at once for the static export, else refreshes the live
// source every refresh period until `stop`.
void live_footprint_poll_task(const FootprintMembers& members, const std::atomic<bool>& stop);

// Starts, detached, the chart source's thread (only for a live source) and the two venue-list
// threads (period max(refresh_ms, 1000) ms). They run until `stop` is set (never, by default).
void start_footprint_threads(const FootprintMembers& members, std::int64_t refresh_ms,
                             std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false));

}  // namespace qel
