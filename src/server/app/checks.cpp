/*
 * Start-up's checks of a configuration directory. The two settings files must be regular files
 * that parse. The risk-bracket table is only looked for, and its absence is logged. The refresh
 * period is read from weights.toml, with fallbacks. Of these, only check_settings_files reports
 * failure to its caller; the others always hand back a usable path or number. reference_base_dir
 * turns the configuration directory into the base that locate_risk_brackets searches below.
 */
#include "server/app/checks.h"

#include <algorithm>

#include "server/log/log.h"
#include "store/settings.h"

namespace qel::app {
namespace fs = std::filesystem;

namespace {

// True only when the status query succeeds and finds something. It follows links, so a link to a
// missing target gives false. An error such as no permission on a parent directory also gives
// false, and nothing is thrown.
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

bool check_settings_files(const fs::path& config_dir) {
  // The order is fixed, weights before probabilities, and the loop ends at the first failure. A
  // broken weights.toml therefore hides any fault in probabilities.toml.
  for (const char* name : {"weights", "probabilities"}) {
    const fs::path path = config_dir / (std::string(name) + ".toml");
    // A settings file that is not a regular file (a FIFO would hold start-up until something
    // writes to it) counts as missing.
    if (!metadata_readable(path) || !fs::is_regular_file(path)) {
      log::error("config file not found", log::field("path", path));
      log::error("run `python tools/config_tool.py seed` if probabilities.toml is missing");
      return false;
    }
    // The parsed document is dropped; only whether it parses matters here.
    auto loaded = load_settings_toml(path);
    if (!loaded) {
      log::error("config file does not parse", log::field("path", path),
                 log::field("e", settings_error_text(loaded.error())));
      return false;
    }
  }
  return true;
}

// Only '/' is trimmed, and one character is always kept. For example, "/srv/qel/config/" trims to
// "/srv/qel/config" and gives "/srv/qel", while "///" trims to "/", which equals its root and
// gives ".".
fs::path reference_base_dir(const fs::path& config_dir) {
  // Trailing separators do not make a folder of their own: the parent of "config/" is "".
  std::string text = config_dir.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path trimmed(text);
  if (trimmed == trimmed.root_path()) return ".";
  const fs::path parent = trimmed.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path check_risk_brackets(const fs::path& config_dir) {
  const fs::path path = locate_risk_brackets(reference_base_dir(config_dir));
  if (!metadata_readable(path)) {
    log::error("risk bracket table missing \xE2\x80\x94 run `python scripts/fetch-binance-brackets.py`",
               log::field("path", path));
    log::error("position sizing will refuse every request until it is present");
  }
  return path;
}

// Worked values: 250 gives 250, 5 is raised to 20 and 50000 is lowered to 10000. A value of -5
// gives 100. A float such as 250.5, or a string, also gives 100, because neither integer branch
// takes it.
int refresh_ms_of(const nlohmann::ordered_json& weights) {
  if (!weights.is_object()) return 100;
  const auto chart = weights.find("chart");
  if (chart == weights.end() || !chart->is_object()) return 100;
  const auto ms = chart->find("server_refresh_ms");
  if (ms == chart->end()) return 100;
  // The clamp runs in 64 bits before the cast to int, so a huge stored value becomes 10000 instead
  // of wrapping.
  if (ms->is_number_unsigned()) {
    return static_cast<int>(std::clamp<std::uint64_t>(ms->get<std::uint64_t>(), 20, 10000));
  }
  if (ms->is_number_integer()) {
    const std::int64_t v = ms->get<std::int64_t>();
    if (v < 0) return 100;
    return static_cast<int>(std::clamp<std::int64_t>(v, 20, 10000));
  }
  return 100;
}

int load_refresh_ms(const fs::path& config_dir) {
  // A missing or unparsable file silently gives 100. In run_server this runs only after
  // check_settings_files has passed.
  auto loaded = load_settings_toml(config_dir / "weights.toml");
  if (!loaded) return 100;
  return refresh_ms_of(toml_to_json(loaded->doc));
}

}  // namespace qel::app
