/*
 * Turns filtered events into single timestamped lines written to standard error, or to a sink the
 * caller supplies. The logger and its settings are held together in one Installed value behind an
 * atomic shared pointer. install_logging replaces that value, and current() builds one from the
 * environment on first use if none was installed. EventLine builds the escaped message and fields,
 * and write() hands that body to the spdlog logger, whose EventFormatter adds the time and the
 * level.
 */
#include "server/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace qel::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    // spdlog's critical has no Level of its own and is shown as ERROR; off and any other value
    // fall back to Info.
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::trace: return Level::Trace;
    default: return Level::Info;
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// "2026-01-31T09:05:07.123456Z  INFO " then the payload (message and fields) and a line feed.
class EventFormatter final : public spdlog::formatter {
 public:
  explicit EventFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const auto since = msg.time.time_since_epoch();
    // The whole seconds go to gmtime_r for the UTC calendar fields, and the remainder becomes the
    // six-digit fraction.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - secs).count();
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    const Level level = from_spdlog(msg.level);
    auto out = std::back_inserter(dest);
    if (colour_) fmt::format_to(out, "{}", kDim);
    fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    if (colour_) fmt::format_to(out, "{}", kReset);
    dest.push_back(' ');
    if (colour_) fmt::format_to(out, "{}", level_colour(level));
    // Right-aligned to five characters, so INFO and WARN line up with ERROR, DEBUG and TRACE.
    fmt::format_to(out, "{:>5}", level_name(level));
    if (colour_) fmt::format_to(out, "{}", kReset);
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EventFormatter>(colour_);
  }

 private:
  bool colour_;
};

// Standard error, each event handed to the system in one write so that lines of several
// threads (and of other processes sharing the stream) never interleave.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    const char* p = buf.data();
    std::size_t left = buf.size();
    // write may accept only part of the buffer, so the loop resumes where it stopped. An
    // interrupted call is retried, and any other error drops the rest of the event.
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The sink keeps no buffer of its own, so there is nothing to flush.
  void flush_() override {}
};

struct Installed {
  LogSettings settings;
  std::shared_ptr<spdlog::logger> logger;
};

// Each reader takes its own shared_ptr copy, so an install that replaces the value does not
// destroy a logger another thread is still using.
std::atomic<std::shared_ptr<const Installed>> g_installed;

std::shared_ptr<const Installed> make_installed(LogSettings settings,
                                                std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  auto logger = std::make_shared<spdlog::logger>("qel_server", std::move(sink));
  logger->set_formatter(std::make_unique<EventFormatter>(settings.colour));
  // enabled() has already filtered before an event is built, so the logger passes every level and
  // flushes after each event.
  logger->set_level(spdlog::level::trace);  // our own filter has decided already
  logger->flush_on(spdlog::level::trace);
  auto installed = std::make_shared<Installed>();
  installed->settings = std::move(settings);
  installed->logger = std::move(logger);
  return installed;
}

std::shared_ptr<const Installed> current() {
  auto installed = g_installed.load();
  if (installed) return installed;
  // Events before installation go to standard error with the environment's settings.
  auto fresh = make_installed(settings_from_env(), nullptr);
  std::shared_ptr<const Installed> expected;
  // When two threads race here, only the first stored value survives. The losing thread's
  // compare_exchange loads the winner into expected, which it returns, and its own logger is
  // dropped.
  if (g_installed.compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

LogSettings settings_from(std::optional<std::string_view> filter_var,
                          std::optional<std::string_view> no_color_var) {
  LogSettings s;
  s.filter = LogFilter::parse(filter_var);
  // Colour stays on when NO_COLOR is unset or empty; any other value, even "0", turns it off.
  s.colour = !no_color_var || no_color_var->empty();
  return s;
}

LogSettings settings_from_env() { return settings_from(env("SPDLOG_LEVEL"), env("NO_COLOR")); }

void install_logging() { install_logging(settings_from_env(), nullptr); }

void install_logging(LogSettings settings, std::shared_ptr<spdlog::sinks::sink> sink) {
  g_installed.store(make_installed(std::move(settings), std::move(sink)));
}

void flush_logging() {
  // Reads the stored value directly, so a flush before any install does nothing rather than
  // creating a logger.
  if (auto installed = g_installed.load()) installed->logger->flush();
}

bool enabled(Level level, std::string_view target) {
  // This may be the first logging call in the process, in which case current() installs the
  // environment's logger.
  return current()->settings.filter.enabled(level, target);
}

namespace detail {

void append_text(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
}

EventLine::EventLine(Level level, std::string_view message)
    : level_(level), colour_(current()->settings.colour) {
  append_text(body_, message);
}

void EventLine::begin_field(std::string_view name) {
  body_ += ' ';
  // In colour the name is italic and the '=' dim, each closed by a reset; without colour the field
  // reads " name=".
  if (colour_) body_ += kItalic;
  body_ += name;
  if (colour_) body_ += kReset;
  if (colour_) body_ += kDim;
  body_ += '=';
  if (colour_) body_ += kReset;
}

void EventLine::write() {
  // body_ holds only the message and the fields; EventFormatter prepends the time and level and
  // appends the line feed.
  current()->logger->log(to_spdlog(level_), spdlog::string_view_t(body_.data(), body_.size()));
}

}  // namespace detail
}  // namespace qel::log
