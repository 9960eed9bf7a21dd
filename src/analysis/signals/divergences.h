#pragma once
// RSI and cumulative-delta divergences between confirmed swings of footprint bars, and the two
// readers that take bars back out of a footprint document. Pure: no I/O, no shared state.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/footprint/doc.h"
#include "analysis/swings/swings.h"
#include "core/decimal.h"

namespace qel {

struct DivergenceBar {
  std::int64_t t_ms = 0;
  double o = 0, h = 0, l = 0, c = 0;
  std::optional<double> delta;
  friend bool operator==(const DivergenceBar&, const DivergenceBar&) = default;
};

struct BarRow {
  std::int64_t t_ms = 0;
  Decimal h, l, c;
  double volume = 0;
  std::optional<double> delta;
  friend bool operator==(const BarRow&, const BarRow&) = default;
};

// One element of "bars": an object whose "t" is a JSON integer in the signed 64-bit range and
// whose "o" (divergence bar only), "h", "l", "c" are numbers; anything else is refused.
std::optional<DivergenceBar> read_divergence_bar(const Json& element);
std::optional<BarRow> read_bar_row(const Json& element);
std::optional<DivergenceBar> read_divergence_bar(const FpBarSlot& element);
std::optional<BarRow> read_bar_row(const FpBarSlot& element);

// A float as a count of 1e-9: rounded half away from zero, saturating, NaN as 0.
Decimal decimal_from_float(double x);

// Fewer than 15 bars give nothing. RSI(14) pairs over the candle bodies, then (when every bar
// has a delta) cumulative-delta pairs without zones, sorted stably by `at_ms`.
std::vector<Divergence> detect_divergences(const std::vector<DivergenceBar>& bars, std::string_view timeframe,
                                           std::string_view source, const DivergenceSettings& settings);
std::vector<Divergence> detect_footprint_divergences(const Json& document, std::string_view timeframe,
                                                     std::string_view source, const DivergenceSettings& settings);
std::vector<Divergence> detect_footprint_divergences(const FootprintDoc& document, std::string_view timeframe,
                                                     std::string_view source, const DivergenceSettings& settings);

}  // namespace qel
