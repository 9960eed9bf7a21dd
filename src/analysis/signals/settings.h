#pragma once
// The order-flow marks and divergence tuning read from the operator's "weights.toml" over the
// built-in defaults. Loaders never fail: every unusable value falls back on its own, and at most
// one warning sentence says which.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/swings/swings.h"

namespace qel {

struct OrderflowMarksSettings {
  std::uint64_t oi_approach_bars = 12;
  std::uint64_t oi_hold_bars = 20;
  double oi_spike_multiple = 3.0;
  std::uint64_t baseline_bars = 96;
  double flush_multiple = 5.0;
  double flush_dominance = 2.0;
  double imbalance_ratio = 3.0;
  double imbalance_min_volume = 0.5;
  std::uint64_t imbalance_min_rows = 3;
  std::uint64_t imbalance_zone_bars = 100;
  double price_flat_band_pct = 0.02;
  double oi_flat_band_pct = 0.1;
  double cvd_flat_band_pct = 0.5;
  friend bool operator==(const OrderflowMarksSettings&, const OrderflowMarksSettings&) = default;
};

// The defaults on their own (a default-constructed record holds them too).
inline OrderflowMarksSettings default_orderflow_marks_settings() { return {}; }
inline DivergenceSettings default_divergence_settings() { return {}; }

template <class Settings>
struct LoadedSettings {
  Settings settings;
  std::optional<std::string> warning;
};

// [orderflow_marks] and [oi_state] of <config_dir>/weights.toml.
LoadedSettings<OrderflowMarksSettings> load_orderflow_marks_settings(const std::filesystem::path& config_dir);
// [divergence] of <config_dir>/weights.toml; `zone_filters` is always on.
LoadedSettings<DivergenceSettings> load_divergence_settings(const std::filesystem::path& config_dir);

// A settings count from a float: rounded half away from zero, saturating at the unsigned range,
// 0 becoming 1 (NaN and negatives give 1).
std::uint64_t settings_count(double x);

}  // namespace qel
