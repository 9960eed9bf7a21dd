#pragma once
// Which log events are written: a list of directives, each a level optionally bound to a target.
// Read from SPDLOG_LEVEL as comma-separated "level" or "target=level" entries; a target covers
// itself and its "::" children, the most specific entry wins, and a value that does not read
// as such a list means "info" for everything.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::log {

// Ordered from the most to the least severe, so "enabled up to" is a comparison.
enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

class LogFilter {
 public:
  // Everything at INFO and above.
  LogFilter() = default;

  // The filter of a SPDLOG_LEVEL value; none (absent) or a value that does not parse gives
  // the default filter.
  static LogFilter parse(std::optional<std::string_view> value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 is "off"; otherwise a Level value
  };
  static std::optional<LogFilter> try_parse(std::string_view value);

  int default_max_ = static_cast<int>(Level::Info);
  std::vector<Directive> directives_;  // only the targeted ones
};

}  // namespace qel::log
