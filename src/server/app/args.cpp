/*
 * Parses qel-server's command line over defaults taken from the environment, giving Run, Usage or
 * Refused. parse_server_args walks the arguments left to right, consumes an option's value by
 * advancing the index, and returns at the first refusal. The helpers parse bounded whole numbers,
 * read environment text and build refusals.
 */
#include "server/app/args.h"

#include <cstdlib>
#include <limits>

#include "core/env.h"
#include "core/text.h"

namespace qel::app {
namespace {

// A whole number with an optional leading "+", nothing else, no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one leading "+" is dropped, so "+" alone becomes empty and "++5" fails on the second "+".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so value*10+digit never goes past max. With max 65535, "65535"
    // passes (6553 ≤ 65530/10) and "65536" fails (6553 > 65529/10 = 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset, empty or non-UTF-8 value counts as absent.
  if (!v || !*v || !is_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The outcome's args stay default-constructed, not the ones parsed so far.
ArgsOutcome refused(std::string message) {
  ArgsOutcome out;
  out.kind = ArgsOutcome::Kind::Refused;
  out.refusal = std::move(message);
  return out;
}

}  // namespace

ServerArgs default_server_args() {
  ServerArgs a;
  a.data_dir = data_dir();
  a.upstream = env_text("QEL_UPSTREAM");
  a.fill_from = env_text("QEL_FILL_FROM");
  return a;
}

std::string_view usage_text() {
  return "qel-server [--port N] [--config-dir DIR] [--ui-dir DIR]                      "
         "[--data-dir DIR] [--footprint FILE] [--upstream URL]\n"
         "qel-server --data-dir DIR --rebuild-sentiment [--out DIR] [--check N] "
         "[--from YYYY-MM-DD]\n";
}

ArgsOutcome parse_server_args(const std::vector<std::string>& argv, ServerArgs defaults) {
  ArgsOutcome out;
  out.args = std::move(defaults);
  ServerArgs& a = out.args;
  bool rebuild = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Option values skip this check because value() moves i past them. text_value checks its own
    // values, and --port and --check accept digits only.
    if (!is_utf8(arg)) return refused("argument " + debug_quote(arg) + " is not valid Unicode");
    // The next argument as the option's value, whatever it looks like.
    auto value = [&]() -> const std::string* { return i + 1 < argv.size() ? &argv[++i] : nullptr; };
    auto text_value = [&](std::string_view missing, auto&& store) -> std::optional<ArgsOutcome> {
      const std::string* v = value();
      if (!v) return refused(std::string(missing));
      if (!is_utf8(*v)) return refused("argument " + debug_quote(*v) + " is not valid Unicode");
      store(*v);
      return std::nullopt;
    };
    // text_value sets this on a refusal and it is returned after the chain, since a lambda cannot
    // return from the loop.
    std::optional<ArgsOutcome> stop;
    if (arg == "-h" || arg == "--help") {
      out.kind = ArgsOutcome::Kind::Usage;
      return out;
    } else if (arg == "--port") {
      const std::string* v = value();
      const auto port = v ? parse_unsigned(*v, std::numeric_limits<std::uint16_t>::max()) : std::nullopt;
      if (!port) return refused("--port needs a number");
      // The parse is bounded by 65535, so this cast cannot truncate.
      a.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--config-dir") {
      stop = text_value("--config-dir needs a value", [&](const std::string& v) { a.config_dir = v; });
    } else if (arg == "--ui-dir") {
      stop = text_value("--ui-dir needs a value", [&](const std::string& v) { a.ui_dir = v; });
    } else if (arg == "--data-dir") {
      stop = text_value("--data-dir needs a value", [&](const std::string& v) { a.data_dir = v; });
    } else if (arg == "--footprint") {
      stop = text_value("--footprint needs a value", [&](const std::string& v) { a.footprint = v; });
    } else if (arg == "--upstream") {
      stop = text_value("--upstream needs a URL", [&](const std::string& v) { a.upstream = v; });
    } else if (arg == "--fill-from") {
      stop = text_value("--fill-from needs a URL", [&](const std::string& v) { a.fill_from = v; });
    } else if (arg == "--out") {
      // --out, --from and --check consume their value (--check also validates it) but store
      // nothing in ServerArgs.
      stop = text_value("--out needs a directory", [](const std::string&) {});
    } else if (arg == "--from") {
      stop = text_value("--from needs a day, YYYY-MM-DD", [](const std::string&) {});
    } else if (arg == "--check") {
      const std::string* v = value();
      if (!v || !parse_unsigned(*v, std::numeric_limits<std::uint64_t>::max())) {
        return refused("--check needs a number of buckets");
      }
    } else if (arg == "--rebuild-sentiment") {
      // Only noted here. The refusal comes after the whole line is read, so a refusal such as an
      // unknown argument returns first.
      rebuild = true;
    } else if (arg == "--window") {
      return refused(
          "--window is gone: a rule-3 record carries the 24-hour and the 7-day readings together");
    } else {
      return refused("unknown argument " + debug_quote(arg));
    }
    if (stop) return std::move(*stop);
  }
  if (rebuild) return refused("--rebuild-sentiment needs the engine build");
  return out;
}

}  // namespace qel::app
