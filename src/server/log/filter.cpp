/*
 * Parses SPDLOG_LEVEL text into a LogFilter and decides whether an event passes it. try_parse
 * splits the value on commas and fills a default ceiling plus a list of targeted directives.
 * enabled then picks the longest directive target that covers the event's target and compares the
 * event's level with that directive's ceiling.
 */
#include "server/log/filter.h"

#include <algorithm>
#include <cctype>

namespace qel::log {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The facility's level names; "off" disables a target.
std::optional<int> parse_level(std::string_view text) {
  const std::string l = lower(trim_ascii(text));
  // Every Level is at least Error = 1, so an "off" ceiling of 0 lets no event through.
  if (l == "off") return 0;
  if (l == "error" || l == "err" || l == "critical") return static_cast<int>(Level::Error);
  if (l == "warn" || l == "warning") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

// Whether `target` is `scope` or one of its "::" children.
bool covers(std::string_view scope, std::string_view target) {
  // Example: scope "qel_server" covers "qel_server" and "qel_server::upstream" but not
  // "qel_serverx", whose remainder does not start with "::".
  if (target.size() < scope.size() || target.substr(0, scope.size()) != scope) return false;
  return target.size() == scope.size() || target.substr(scope.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::optional<LogFilter> LogFilter::try_parse(std::string_view value) {
  LogFilter f;
  bool any = false;
  std::size_t start = 0;
  // Using <= lets an entry after the last comma still be read; once no comma is left, start moves
  // past the end and the loop stops.
  while (start <= value.size()) {
    const std::size_t comma = value.find(',', start);
    const std::string_view entry =
        trim_ascii(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
    start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
    // Blank entries, as in "info,,debug" or a trailing comma, are skipped rather than rejected.
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(entry);
      if (!level) return std::nullopt;
      f.default_max_ = *level;
    } else {
      const std::string_view target = trim_ascii(entry.substr(0, eq));
      const auto level = parse_level(entry.substr(eq + 1));
      // One unreadable entry rejects the whole value, and parse then returns the default filter.
      if (!level || !valid_target(target)) return std::nullopt;
      // A later entry for the same target replaces the earlier one.
      auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const Directive& d) { return d.target == target; });
      if (same != f.directives_.end()) {
        same->max_level = *level;
      } else {
        f.directives_.push_back({std::string(target), *level});
      }
    }
    any = true;
  }
  // An empty or all-blank value is treated as unreadable as well.
  if (!any) return std::nullopt;
  return f;
}

LogFilter LogFilter::parse(std::optional<std::string_view> value) {
  if (!value) return LogFilter{};
  if (auto parsed = try_parse(*value)) return std::move(*parsed);
  return LogFilter{};
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  int max = default_max_;
  std::size_t best = 0;
  bool found = false;
  for (const Directive& d : directives_) {
    // With "qel_server=warn,qel_server::upstream=trace", target "qel_server::upstream::x" gets
    // Trace and "qel_server::http" gets Warn.
    if (covers(d.target, target) && (!found || d.target.size() > best)) {
      max = d.max_level;
      best = d.target.size();
      found = true;
    }
  }
  // Under an Info ceiling (3), Warn (2) passes and Debug (4) does not.
  return static_cast<int>(level) <= max;
}

}  // namespace qel::log
