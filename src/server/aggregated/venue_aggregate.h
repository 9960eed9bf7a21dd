#pragma once
// The aggregate footprint of a venue-source list: every venue's trades summed per bar and price
// row, with one row per source telling what it contributed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/footprint/bar.h"
#include "analysis/footprint/doc.h"
#include "core/timeframe.h"
#include "server/live/venue_source.h"

namespace qel {

// Further bars to merge, by venue name ("binance-usdm"); the routes pass none.
using FurtherVenueBars = std::map<std::string, std::vector<LiveBar>>;

// The footprint export of the merged bars at `rows` ticks per row, followed by
// "aggregated": true, "venues" (one object per source in list order: "id", "label", "symbol",
// "captured", "bars", "archived_bars"), "summed" (ids with bars), and with `since_s`
// "partial": true and "since". Only sources whose venue name is in `names` (all when empty)
// take part; with `since_s` only bars opening at or after it are kept. Never fails: a source
// without a usable directory or snapshot shows "bars": 0.
FootprintDoc venue_aggregate_json(const VenueSourceList& sources, const std::vector<std::string>& names,
                                  const FurtherVenueBars& further, std::optional<std::int64_t> since_s,
                                  std::uint32_t rows);

// The same answer with its bars re-bucketed into `tf` (`rebucket_footprint` of it without
// regrouping, "venues" and "summed" kept): the merged bars are folded as bars, and no export of
// them is built.
FootprintDoc venue_aggregate_json(const VenueSourceList& sources, const std::vector<std::string>& names,
                                  const FurtherVenueBars& further, std::optional<std::int64_t> since_s,
                                  std::uint32_t rows, const Timeframe& tf, std::uint64_t value_area_permille);

}  // namespace qel
