#pragma once
// Bar-series indicators: Wilder RSI and ATR, ATR-confirmed swings, the pairing of swings into
// price/oscillator divergences, the narrative of a divergence, five-bar fractal pivots, and
// the lookup of one number in the parsed weights settings. Pure computations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "core/decimal.h"

namespace qel {

enum class SwingKind : std::uint8_t { High = 0, Low = 1 };

struct Swing {
  std::size_t index = 0;
  Decimal price;
  SwingKind kind = SwingKind::High;
  friend bool operator==(const Swing&, const Swing&) = default;
};

enum class DivergenceKind : std::uint8_t { Regular = 0, Hidden = 1, Exaggerated = 2 };
enum class DivergenceDirection : std::uint8_t { Bullish = 0, Bearish = 1 };

struct DivergencePair {
  double osc_first = 0;
  double osc_second = 0;
  Swing first;
  Swing second;
  DivergenceKind kind = DivergenceKind::Regular;
  DivergenceDirection direction = DivergenceDirection::Bullish;
  friend bool operator==(const DivergencePair&, const DivergencePair&) = default;
};

// The divergence rules. As loaded from the weights settings `zone_filters` is on; the detector
// turns it off (and sets its own oscillator band) for its cumulative-delta pass.
struct DivergenceSettings {
  bool zone_filters = true;
  double regular_oversold = 35.0;
  double regular_overbought = 65.0;
  double hidden_bull_max = 50.0;
  double hidden_bear_min = 50.0;
  std::uint64_t atr_period = 14;
  double min_swing_atr = 2.0;
  std::uint64_t max_span = 100;
  double price_equal_band_pct = 0.02;
  double oscillator_equal_band_pct = 2.0;
  double flow_equal_bars = 3.0;
  friend bool operator==(const DivergenceSettings&, const DivergenceSettings&) = default;
};

// One bar as the narrative reads it: only the bar time (milliseconds) is used.
struct NarrativeBar {
  std::int64_t t_ms = 0;
};

struct Divergence {
  std::string kind;       // "rsi_divergence.regular", ...
  std::string label;      // signal_label(kind)
  std::string side;       // "bull" or "bear"
  std::string timeframe;  // the caller's
  std::string source;     // the caller's
  std::string text;       // the narrative sentence
  std::int64_t at_ms = 0;     // bar time of the second swing
  double price = 0;           // its price
  std::int64_t from_ms = 0;   // bar time of the first swing
  double from_price = 0;
  friend bool operator==(const Divergence&, const Divergence&) = default;
};

struct Pivot {
  std::int64_t time = 0;
  std::int64_t price = 0;
  bool is_low = false;
  friend bool operator==(const Pivot&, const Pivot&) = default;
};

struct PivotBar {
  std::int64_t time = 0;
  std::int64_t high = 0;
  std::int64_t low = 0;
};

std::vector<std::optional<double>> wilder_rsi(const std::vector<Decimal>& closes, std::size_t period);
std::vector<std::optional<std::int64_t>> wilder_atr(const std::vector<Decimal>& highs,
                                                    const std::vector<Decimal>& lows,
                                                    const std::vector<Decimal>& closes,
                                                    std::uint64_t period);
std::vector<Swing> atr_swings(const std::vector<Decimal>& highs, const std::vector<Decimal>& lows,
                              const std::vector<Decimal>& closes, std::uint64_t atr_period,
                              double min_swing_atr);
std::vector<DivergencePair> find_divergences(const std::vector<Decimal>& highs,
                                             const std::vector<Decimal>& lows,
                                             const std::vector<Decimal>& closes,
                                             const std::vector<std::optional<double>>& oscillator,
                                             const DivergenceSettings& settings);
// `bars[i].t_ms` is copied as the swing's time. None when a swing lies beyond the bars.
std::optional<Divergence> divergence_narrative(const std::vector<NarrativeBar>& bars,
                                               const DivergencePair& pair, std::string_view kind_key,
                                               std::string_view oscillator_name,
                                               std::string_view timeframe, std::string_view source);
std::vector<Pivot> fractal_pivots(const std::vector<PivotBar>& bars);

// The finite, non-negative number at [section].key, else `fallback` with "section.key" appended
// to `bad_settings`.
double lookup_weight(const toml::table& weights, std::vector<std::string>& bad_settings,
                     std::string_view section, std::string_view key, double fallback);

// The human label of a signal kind key ("rsi_divergence.hidden" -> "RSI div (hidden)").
std::string signal_label(std::string_view kind_key);

}  // namespace qel
