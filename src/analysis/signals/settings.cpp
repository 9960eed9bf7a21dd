/*
 * Reads the operator's weights.toml under config_dir into the two settings records, starting from
 * default-constructed records and replacing each value the file supplies. The order-flow loader
 * goes through lookup_weight, which checks that a value is finite and non-negative, and turns
 * counts into integers with settings_count. The divergence loader reads only the [divergence]
 * table through number_at and takes any integer or float as given. Each loader gathers the names
 * of keys it could not use into one warning. An unreadable file, or a missing [divergence]
 * section, leaves every default in place and sets its own warning.
 */
#include "analysis/signals/settings.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/settings.h"

namespace qel {
namespace {

// 2^64 is exactly representable as a double, and it is the first float outside the uint64 range;
// casting any value at or above it would be undefined.
constexpr double kTwo64 = 18446744073709551616.0;

// Floats at or beyond 2^64 give the largest count; the caller has removed NaN and negatives.
std::uint64_t to_count_saturating(double x) {
  // The test is written negatively, so any value not below 2^64, such as 1e20, gives the largest
  // count instead of reaching the cast.
  if (!(x < kTwo64)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// The number at table.key (an integer as a float); none for any other type or a missing key.
std::optional<double> number_at(const toml::table* table, std::string_view key) {
  if (!table) return std::nullopt;
  const toml::node* v = table->get(key);
  if (!v) return std::nullopt;
  // A TOML integer is widened to a double, so integers beyond 2^53 lose exactness here.
  if (auto i = v->as_integer()) return static_cast<double>(i->get());
  if (auto f = v->as_floating_point()) return f->get();
  return std::nullopt;
}

// max(x, 1) with NaN as 1, fraction dropped.
std::uint64_t at_least_one_truncated(double x) {
  // Examples: 14.9 gives 14, 0.5 gives 1, and NaN gives 1.
  if (std::isnan(x) || x < 1) x = 1;
  return to_count_saturating(std::trunc(x));
}

}  // namespace

std::uint64_t settings_count(double x) {
  // std::round rounds half away from zero, so 2.5 gives 3. 0.4 rounds to 0, which is then raised
  // to 1.
  if (std::isnan(x) || x < 0) return 1;
  const std::uint64_t n = to_count_saturating(std::round(x));
  return n == 0 ? 1 : n;
}

LoadedSettings<OrderflowMarksSettings> load_orderflow_marks_settings(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / "weights.toml";
  LoadedSettings<OrderflowMarksSettings> out;
  // When nothing comes back from the file, out.settings keeps every default-constructed value.
  auto file = load_settings_toml(path);
  if (!file) {
    out.warning = fmt::format("{} could not be read, so the order-flow marks use their own defaults", path.string());
    return out;
  }
  const toml::table& doc = file->doc;
  std::vector<std::string> bad;
  OrderflowMarksSettings& s = out.settings;
  // Each count default goes through lookup_weight as a double and comes back through
  // settings_count. A configured 0 therefore becomes 1, and 12.6 becomes 13. A rejected key is
  // recorded in `bad` as "table.key".
  auto count = [&](std::string_view table, std::string_view key, std::uint64_t def) {
    return settings_count(lookup_weight(doc, bad, table, key, static_cast<double>(def)));
  };
  auto real = [&](std::string_view table, std::string_view key, double def) {
    return lookup_weight(doc, bad, table, key, def);
  };
  // Each field falls back to the matching field of this default record, so a key that is missing
  // or rejected keeps its built-in value.
  const OrderflowMarksSettings d;
  s.oi_approach_bars = count("orderflow_marks", "oi_approach_bars", d.oi_approach_bars);
  s.oi_hold_bars = count("orderflow_marks", "oi_hold_bars", d.oi_hold_bars);
  s.oi_spike_multiple = real("orderflow_marks", "oi_spike_multiple", d.oi_spike_multiple);
  s.baseline_bars = count("orderflow_marks", "baseline_bars", d.baseline_bars);
  s.flush_multiple = real("orderflow_marks", "flush_multiple", d.flush_multiple);
  s.flush_dominance = real("orderflow_marks", "flush_dominance", d.flush_dominance);
  s.imbalance_ratio = real("orderflow_marks", "imbalance_ratio", d.imbalance_ratio);
  s.imbalance_min_volume = real("orderflow_marks", "imbalance_min_volume", d.imbalance_min_volume);
  s.imbalance_min_rows = count("orderflow_marks", "imbalance_min_rows", d.imbalance_min_rows);
  s.imbalance_zone_bars = count("orderflow_marks", "imbalance_zone_bars", d.imbalance_zone_bars);
  // The three flat-band values come from [oi_state], not [orderflow_marks], so their warning
  // entries read like "oi_state.oi_flat_band_pct".
  s.price_flat_band_pct = real("oi_state", "price_flat_band_pct", d.price_flat_band_pct);
  s.oi_flat_band_pct = real("oi_state", "oi_flat_band_pct", d.oi_flat_band_pct);
  s.cvd_flat_band_pct = real("oi_state", "cvd_flat_band_pct", d.cvd_flat_band_pct);
  // All rejected keys go into one sentence, joined with ", ".
  if (!bad.empty())
    out.warning = fmt::format("The weights file is missing {}, so the order-flow marks use their defaults for those.",
                              fmt::join(bad, ", "));
  return out;
}

LoadedSettings<DivergenceSettings> load_divergence_settings(const std::filesystem::path& config_dir) {
  const std::filesystem::path path = config_dir / "weights.toml";
  LoadedSettings<DivergenceSettings> out;
  auto file = load_settings_toml(path);
  if (!file) {
    out.warning = fmt::format(
        "{} could not be read, so divergences are being detected with the detector's own defaults instead of your "
        "settings.",
        path.string());
    return out;
  }
  const toml::node* section = file->doc.get("divergence");
  if (!section) {
    out.warning = fmt::format(
        "The weights file has no [{}] section, so divergences are being detected with the detector's own defaults.",
        "divergence");
    return out;
  }
  // as_table gives null for a non-table node, and number_at returns none for a null table, so
  // every key then falls back and is listed.
  const toml::table* table = section->as_table();  // not a table: every key counts as missing
  std::vector<std::string> missing;
  auto real = [&](std::string_view key, double def) {
    // No range check is made here: negative, infinite or NaN floats are accepted as they are.
    if (auto v = number_at(table, key)) return *v;
    missing.emplace_back(key);
    return def;
  };
  DivergenceSettings& s = out.settings;
  const DivergenceSettings d;
  // These two counts are truncated with a floor of 1, while settings_count rounds. So 14.7 gives
  // 14 here, where settings_count would give 15.
  s.atr_period = at_least_one_truncated(real("atr_period", static_cast<double>(d.atr_period)));
  s.min_swing_atr = real("min_swing_atr", d.min_swing_atr);
  s.max_span = at_least_one_truncated(real("max_span", static_cast<double>(d.max_span)));
  s.price_equal_band_pct = real("price_equal_band_pct", d.price_equal_band_pct);
  s.oscillator_equal_band_pct = real("oscillator_equal_band_pct", d.oscillator_equal_band_pct);
  s.flow_equal_bars = real("flow_equal_bars", d.flow_equal_bars);
  s.regular_oversold = real("regular_oversold", d.regular_oversold);
  s.regular_overbought = real("regular_overbought", d.regular_overbought);
  s.hidden_bull_max = real("hidden_bull_max", d.hidden_bull_max);
  s.hidden_bear_min = real("hidden_bear_min", d.hidden_bear_min);
  // zone_filters is never read from the file and is set on every successful load.
  s.zone_filters = true;
  // These names carry no section prefix, unlike those from the order-flow loader.
  if (!missing.empty())
    out.warning = fmt::format(
        "[{}] is missing {}, so the detector's defaults are used for those and your settings for the rest.",
        "divergence", fmt::join(missing, ", "));
  return out;
}

}  // namespace qel
