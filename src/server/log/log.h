#pragma once
// The process's log output: one line per event on standard error, with the time, the level, the
// message and then the event's fields as name=value pairs in the order given. The target only
// takes part in filtering. Colour codes unless NO_COLOR is set to a non-empty text.
//
//   log::info("qel-server listening (loopback only)", log::field("addr", addr));
//   log::event(log::Level::Debug, "qel_server::upstream", "token refresh unreachable; will retry");
//
// Fields are formatted only when the event passes the filter.
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "server/log/filter.h"

namespace spdlog::sinks {
class sink;
}

namespace qel::log {

// The target of the program's own events; modules use "qel_server::<module>".
inline constexpr std::string_view kTarget = "qel_server";

struct LogSettings {
  LogFilter filter;
  bool colour = true;
};

// SPDLOG_LEVEL and NO_COLOR of the process environment.
LogSettings settings_from_env();
LogSettings settings_from(std::optional<std::string_view> filter_var,
                          std::optional<std::string_view> no_color_var);

// Installs the process-wide output: standard error with the environment's settings, or the
// given settings and sink (tests capture the lines that way). Installing again replaces it.
void install_logging();
void install_logging(LogSettings settings, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

// Writes out anything held back; called before the process ends.
void flush_logging();

bool enabled(Level level, std::string_view target);

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

namespace detail {

// Appends text with control characters escaped, so an event stays on one line.
void append_text(std::string& out, std::string_view text);

inline void append_value(std::string& out, std::string_view v) { append_text(out, v); }
inline void append_value(std::string& out, const std::string& v) { append_text(out, v); }
inline void append_value(std::string& out, const char* v) { append_text(out, v); }
inline void append_value(std::string& out, const std::filesystem::path& v) {
  append_text(out, v.string());
}
inline void append_value(std::string& out, bool v) { out += v ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
void append_value(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
inline void append_value(std::string& out, double v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

class EventLine {
 public:
  EventLine(Level level, std::string_view message);
  template <class T>
  void add(std::string_view name, const T& value) {
    begin_field(name);
    append_value(body_, value);
  }
  void write();

 private:
  void begin_field(std::string_view name);
  Level level_;
  bool colour_;
  std::string body_;
};

}  // namespace detail

template <class... T>
void event(Level level, std::string_view target, std::string_view message,
           const Field<T>&... fields) {
  if (!enabled(level, target)) return;
  detail::EventLine line(level, message);
  (line.add(fields.name, fields.value), ...);
  line.write();
}

template <class... T>
void error(std::string_view message, const Field<T>&... fields) {
  event(Level::Error, kTarget, message, fields...);
}
template <class... T>
void warn(std::string_view message, const Field<T>&... fields) {
  event(Level::Warn, kTarget, message, fields...);
}
template <class... T>
void info(std::string_view message, const Field<T>&... fields) {
  event(Level::Info, kTarget, message, fields...);
}
template <class... T>
void debug(std::string_view message, const Field<T>&... fields) {
  event(Level::Debug, kTarget, message, fields...);
}

}  // namespace qel::log
