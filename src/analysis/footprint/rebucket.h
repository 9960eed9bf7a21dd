#pragma once
// Re-bucketing of a footprint document into bars of a coarser timeframe, with price rows summed
// exactly (128-bit counts read back from the document's numbers) and optionally made taller.
#include <cstdint>
#include <string>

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

}  // namespace qel
