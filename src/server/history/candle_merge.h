#pragma once
// Candle history merged into a footprint answer: the first bar completed by the candle of the
// part of its period the capture missed, bars made from candles before the first bar (history)
// and in its holes (gaps), each new bar with the price levels of the archived footprint rows of
// its period. Pure functions: no files, no locks, no logging.
#include <cstdint>
#include <map>
#include <vector>

#include "analysis/footprint/doc.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"

namespace qel::history {

// Archived rows by minute start (ms since 1970), as `archive_levels` gives them.
using ArchivedMinutes = std::map<std::int64_t, std::vector<ArchiveRow>>;

// Merges candle history into the answer's bars. `older` and `newer` are ascending candles of
// the chart timeframe; `span_ms` is one bar's length (minutes x 60000; a timeframe in seconds
// or months counts as 44640 minutes).
// - The older candle opening exactly at the first bar's "t" x 1000 is folded into that bar.
// - Older candles before the first bar, and newer candles at or after it, whose second is not
//   yet a bar's "t" become bars ("t", "o", "h", "l", "c", "volume", "delta", "trades",
//   "levels", "archived": true).
// - When newer candles were added, the bars are stably sorted by "t" (bars without an integer
//   "t" first) and "gap_fill" holds their number.
// A document that is not an object comes back unchanged; missing "bars" counts as empty.
FootprintDoc merge_candle_history(FootprintDoc doc, const std::vector<Candle>& older, const std::vector<Candle>& newer,
                                  const ArchivedMinutes& archived, std::int64_t span_ms);

// The same merge when only the newest `keep_newest` bars of its result are wanted (a bar cap
// applied next): the bars before them are never built, only counted in `dropped`; `doc` equals
// the full merge with its first `dropped` bars erased.
struct CappedMerge {
  FootprintDoc doc;
  std::size_t dropped = 0;
};
CappedMerge merge_candle_history_capped(FootprintDoc doc, const std::vector<Candle>& older,
                                        const std::vector<Candle>& newer, const ArchivedMinutes& archived,
                                        std::int64_t span_ms, std::size_t keep_newest);
// The same with the archived rows in whole counts, as `archive_levels` gives them.
CappedMerge merge_candle_history_capped(FootprintDoc doc, const std::vector<Candle>& older,
                                        const std::vector<Candle>& newer, const ArchivedCells& archived,
                                        std::int64_t span_ms, std::size_t keep_newest);

// Completes a bar with a candle: open replaced, high/low widened, volume, delta and trades
// added (each written only when the result is finite; a bar without a numeric "h"/"l"/
// "volume"/"delta" keeps it absent), then "partial_cells": true. Close, "t" and levels stay.
void fold_candle_into_bar(FpBarSlot& bar, const Candle& candle);

// The price levels {"p","b","a"} of the archived minutes in [start_ms, start_ms + max(span_ms,
// 60000)), summed per price as exact 1e-9 counts, ascending in price. Rows whose price does not
// convert are left out; none in the window gives an empty list.
std::vector<FpLevel> archived_levels(const ArchivedMinutes& archived, std::int64_t start_ms, std::int64_t span_ms);
// The same levels from rows in whole counts: equal to `archived_levels(archived.by_minute(), ...)`,
// built without the float round trip where the volumes allow it.
std::vector<FpLevel> archived_levels(const ArchivedCells& archived, std::int64_t start_ms, std::int64_t span_ms);

// Keeps, in order, the bars that have an integer "t" below `bound` (seconds); drops the rest.
void retain_rows_before(std::vector<FpBarSlot>& bars, std::int64_t bound);

}  // namespace qel::history
