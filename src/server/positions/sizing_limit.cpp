/*
 * Reads the operator's stop limit from the [sizing] table of "weights.toml". The checked reader
 * calls the raw one first, and it returns the raw reader's error unchanged.
 */
#include "server/positions/sizing_limit.h"

#include "analysis/risk/sizing.h"
#include "store/settings.h"

namespace qel::positions {

Expected<double, std::string> read_sizing_limit(const std::filesystem::path& config_dir) {
  auto file = load_settings_toml(config_dir / "weights.toml");
  if (!file) return unexpected(settings_error_text(file.error()));
  const toml::table* sizing = file->doc["sizing"].as_table();
  if (sizing) {
    const toml::node* v = sizing->get("max_stop_fraction_to_liquidation");
    if (v) {
      // An integer such as 1 is taken exactly and widened, so a whole-number setting is accepted
      // as well as 0.5.
      if (auto i = v->value_exact<std::int64_t>()) return static_cast<double>(*i);
      if (const auto* f = v->as_floating_point()) return f->get();
    }
  }
  // No [sizing] table, no key, or a value of another type such as a string all end here.
  return unexpected(std::string(kSizingLimitMissing));
}

Expected<double, std::string> read_sizing_limit_checked(const std::filesystem::path& config_dir) {
  auto limit = read_sizing_limit(config_dir);
  if (!limit) return limit;
  if (auto checked = risk::check_sizing_limit(*limit); !checked) return unexpected(std::move(checked).error());
  return limit;
}

}  // namespace qel::positions
