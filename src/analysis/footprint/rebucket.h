#pragma once
// Re-bucketing of footprint bars into bars of a coarser timeframe, with price rows summed exactly
// (128-bit counts of the numbers as the document states them) and optionally made taller. One
// fold serves a document's bars and in-memory bars.
#include <cstdint>
#include <string>
#include <vector>

#include "analysis/footprint/doc.h"
#include "core/expected.h"
#include "core/timeframe.h"

namespace qel {

// Bars folded into buckets of `tf`; rows of the requested height when `regroup` is set and it
// is not finer than the document's "display_tick" (1.0 when absent), else of that tick.
// The only error: "footprint export has no `bars`".
Expected<FootprintDoc, std::string> rebucket_footprint(const FootprintDoc& doc, const Timeframe& tf,
                                                       std::uint64_t value_area_permille, bool regroup,
                                                       Decimal requested_height);

// The bars of `rebucket_footprint` without regrouping over `build_footprint_export(bars, rows)`,
// folded from the in-memory bars themselves (no document of the fine bars is built).
std::vector<FpBarSlot> rebucket_live_bars(const std::vector<const LiveBar*>& bars, std::uint32_t rows,
                                          const Timeframe& tf, std::uint64_t value_area_permille);

}  // namespace qel
