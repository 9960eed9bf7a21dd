#pragma once
// The live footprints of several venue sources merged into one bar series, with a report of
// what every source contributed.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/footprint/bar.h"
#include "server/live/venue_source.h"

namespace qel {

struct VenueReport {
  std::string venue;   // the venue name, e.g. "okx"
  std::string label;   // display label, "unknown" without one
  std::string symbol;  // the source's symbol
  std::uint64_t live_bars = 0;
  std::uint64_t archived_bars = 0;  // always 0: no archived days are merged here
  bool captured = false;            // the capture directory is a directory
  friend bool operator==(const VenueReport&, const VenueReport&) = default;
};

struct MergedFootprint {
  std::vector<LiveBar> bars;  // one per open time (ms), ascending
  std::vector<VenueReport> venues;
};

// The display label of a venue ("Binance", "OKX", ...; "unknown" outside the table).
std::string_view venue_label(Venue venue);

// The merged bars without copies: a bar that one source alone has at its open time is that
// source's own bar (its snapshot kept here); bars of one time that several sources have are
// merged into `owned`.
struct MergedBarRefs {
  std::vector<const LiveBar*> bars;  // one per open time (ms), ascending
  std::vector<VenueReport> venues;
  std::vector<std::shared_ptr<const LiveSnapshot>> snapshots;
  std::deque<LiveBar> owned;
};

// Sources are folded in list order; with `since_ms`, only bars whose key (open time in ms) is
// at or after it are used. Sources outside `allowed_names` (when not empty) contribute nothing.
MergedBarRefs merge_venue_bar_refs(const VenueSourceList& sources, const std::vector<std::string>& allowed_names,
                                   std::optional<std::int64_t> since_ms);
// The same bars copied.
MergedFootprint merge_venue_footprints(const VenueSourceList& sources, const std::vector<std::string>& allowed_names,
                                       std::optional<std::int64_t> since_ms);

}  // namespace qel
