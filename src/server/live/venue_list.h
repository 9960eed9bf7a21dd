#pragma once
// The venue-source lists of the feed table, and the walk over a list's usable snapshots.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/live/venue_source.h"

namespace qel {

// Sixteen sources in feed-table order. Bar length exactly 60 keeps 60 s and 48 segments (the
// count is not used); otherwise a length below 2 gives 1 and a count of 0 gives 1.
VenueSourceList build_venue_sources(const std::filesystem::path& data_dir, std::chrono::nanoseconds refresh_period,
                                    std::int64_t bar_seconds, std::uint64_t segments);

// Walks a list yielding (position, snapshot) for the sources whose venue name is among `names`
// (all when empty), whose capture directory is a directory, and whose latest snapshot can be
// had; the others are passed over silently.
class VenueSnapshotWalk {
 public:
  VenueSnapshotWalk(const VenueSourceList& sources, const std::vector<std::string>& names)
      : sources_(sources), names_(names) {}
  std::optional<std::pair<std::size_t, std::shared_ptr<const LiveSnapshot>>> next_venue_snapshot();

 private:
  const VenueSourceList& sources_;
  const std::vector<std::string>& names_;
  std::size_t at_ = 0;
};

// All the pairs of the walk, in list order.
std::vector<std::pair<std::size_t, std::shared_ptr<const LiveSnapshot>>> venue_snapshots(
    const VenueSourceList& sources, const std::vector<std::string>& names);

}  // namespace qel
