#pragma once
// The parts of the footprint export of in-memory bars (`build_footprint_export`) that code
// building the same answer without it needs: the row height, the numbers as the document states
// them, and the document's members around bars built elsewhere.
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/footprint/doc.h"

namespace qel {

// What a number written from `d` reads back as (fp_decimal of FpNumber::of(d)): `d` itself when
// |count| <= 2^52, else the printed number read back (none when that does not read).
inline std::optional<Decimal> printed_decimal(Decimal d) {
  constexpr std::int64_t kExactLimit = std::int64_t{1} << 52;
  if (d.units <= kExactLimit && d.units >= -kExactLimit) return d;
  return fp_decimal(FpNumber::of(d));
}

// The export of in-memory bars: rows of `rows` native ticks of 0.1 (rows 0 counts as 1).
inline constexpr Decimal kLiveNativeTick{100'000'000};
inline std::uint32_t live_export_rows(std::uint32_t rows) { return rows == 0 ? 1 : rows; }
// The "display_tick" number of that export: rows x 0.1.
double live_export_display_tick(std::uint32_t rows);

// The members of that document around the given bars: "instrument" of `first` ("unknown"
// without one), "native_tick", "display_tick", "aggregation", "source", then "bars".
FootprintDoc live_export_document(const LiveBar* first, std::uint32_t rows, std::vector<FpBarSlot> bars);

}  // namespace qel
