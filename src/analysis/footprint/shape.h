#pragma once
// Shaping of a footprint answer before it is sent: the bar cap, per-price levels only for recent
// bars, the incremental "since" cut, and the row height of archived cells merged into it.
#include <cstdint>
#include <optional>

#include "analysis/footprint/doc.h"

namespace qel {

inline constexpr std::size_t kFootprintBarCap = 20000;

// Keeps the newest 20000 bars; adds "bars_dropped", "begins_at", "bar_cap" when it drops any.
// `dropped_before` counts older bars already left out when the answer was built (they count as
// dropped here, and their keys are added even when nothing more is dropped).
void cap_bars(FootprintDoc& doc, std::size_t dropped_before = 0);
// Empties "levels" of bars older than `days` before now; adds "footprint_days" and
// "bars_without_cells".
void strip_old_levels(FootprintDoc& doc, std::int64_t days, std::int64_t now_ms);
// Keeps the bars whose "t" is at or after `since` (seconds), then "partial" and "since".
FootprintDoc keep_bars_since(FootprintDoc doc, std::optional<std::int64_t> since);
// "archive"."row_ticks" x "native_tick" as a Decimal when positive.
std::optional<Decimal> archive_row_height(const FootprintDoc& doc);

}  // namespace qel
