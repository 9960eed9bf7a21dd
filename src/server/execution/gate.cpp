/*
 * Decides whether an order may leave the process, and if so to which base URL and with which keys,
 * by reading weights.toml, the .env file and the process environment on every call.
 * read_safety_setting scans the settings file line by line, and the parse functions map its text
 * to enums, falling back to Paper and Bitunix. The credential loaders collect every missing
 * variable name before failing. resolve_read_target accepts any safety mode.
 * resolve_execution_target also refuses paper, live without the opt-in, and testnet on Bitunix,
 * and then takes its host from execution_host.
 */
#include "server/execution/gate.h"

#include <fstream>
#include <sstream>

#include "core/text.h"

namespace qel::execution {
namespace {

// Returns none when the file cannot be opened, the read fails, or the content is not UTF-8.
// Through read_safety_setting, an unreadable or non-UTF-8 weights.toml therefore acts like a
// missing one and yields paper mode.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

// A linear search in which the first pair with the name wins when names repeat.
std::optional<std::string> env_value(const EnvPairs& environment, std::string_view name) {
  for (const auto& [k, v] : environment)
    if (k == name) return v;
  return std::nullopt;
}

}  // namespace

ExecutionConfig new_execution_config(std::filesystem::path env_dir, std::filesystem::path config_dir,
                                     std::shared_ptr<std::atomic<bool>> armed, boost::asio::any_io_executor executor,
                                     ExecutionEndpoints endpoints) {
  // The client is first built with the venue time limit, then with default options; if both fail,
  // `client` stays null.
  platform::HttpClientOptions options;
  options.time_limit = kVenueTimeLimit;
  std::shared_ptr<platform::HttpClient> client;
  if (auto c = platform::HttpClient::create(executor, options)) {
    client = *c;
  } else if (auto fallback = platform::HttpClient::create(executor, platform::HttpClientOptions{})) {
    client = *fallback;
  }
  ExecutionConfig config;
  config.env_dir = std::move(env_dir);
  config.config_dir = std::move(config_dir);
  config.client = std::move(client);
  // A missing armed flag is replaced by one that starts false, so every config carries a flag.
  config.armed = armed ? std::move(armed) : std::make_shared<std::atomic<bool>>(false);
  config.endpoints = std::move(endpoints);
  return config;
}

// Scans only the `[safety]` section; spaces inside the brackets are trimmed, so "[ safety ]" also
// matches. The value is the text between the first two quotes after '='. For `mode = "live" # x`
// that is `live`; an unquoted `mode = live` gives none, which means paper; a quote left open gives
// the rest of the line after it.
std::optional<std::string> read_safety_setting(const std::filesystem::path& config_dir, std::string_view key) {
  const auto text = read_text_file(config_dir / "weights.toml");
  if (!text) return std::nullopt;
  bool inside = false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Drops the carriage return of CRLF line endings so that the bracket and key checks see the
    // bare line.
    if (!raw.empty() && raw.back() == '\r' && nl != std::string_view::npos) raw.remove_suffix(1);
    const std::string_view line = trim_white_space(raw);
    if (line.empty()) continue;
    if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
      // Each header switches the section, so keys under any later non-safety header are ignored
      // again.
      inside = trim_white_space(line.substr(1, line.size() - 2)) == "safety";
      continue;
    }
    // '#' lines are skipped here, after header handling, and lines outside the section are never
    // parsed.
    if (!inside || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_white_space(line.substr(0, eq)) != key) continue;
    // The first line with the key decides.
    const std::string_view after = line.substr(eq + 1);
    const std::size_t q1 = after.find('"');
    if (q1 == std::string_view::npos) return std::nullopt;
    const std::size_t q2 = after.find('"', q1 + 1);
    if (q2 == std::string_view::npos) return std::string(after.substr(q1 + 1));
    return std::string(after.substr(q1 + 1, q2 - q1 - 1));
  }
  return std::nullopt;
}

// Trims and lowercases before matching, so " LIVE " gives Live, while any unknown word, such as
// "real", falls back to Paper, the same as a missing value.
SafetyMode parse_safety_mode(std::optional<std::string_view> text) {
  if (!text) return SafetyMode::Paper;
  const std::string v = ascii_lower(trim_white_space(*text));
  if (v == "testnet") return SafetyMode::Testnet;
  if (v == "live") return SafetyMode::Live;
  return SafetyMode::Paper;
}

SafetyMode read_safety_mode(const ExecutionConfig& config) {
  const auto v = read_safety_setting(config.config_dir, "mode");
  return parse_safety_mode(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

// Only "blofin", compared case-insensitively, selects Blofin; any other text, or no text, gives
// Bitunix.
TradingVenue parse_trading_venue(std::optional<std::string_view> text) {
  if (text && ascii_lower(trim_white_space(*text)) == "blofin") return TradingVenue::Blofin;
  return TradingVenue::Bitunix;
}

TradingVenue read_execution_venue(const ExecutionConfig& config) {
  const auto v = read_safety_setting(config.config_dir, "execution_venue");
  return parse_trading_venue(v ? std::optional<std::string_view>(*v) : std::nullopt);
}

bool has_runtime_opt_in(const ExecutionConfig& config) {
  // The in-memory armed flag is enough on its own. Without it, QEL_TRADING_MODE must equal "live"
  // after trimming and lowercasing.
  if (config.armed && config.armed->load()) return true;
  // Only the process environment counts, never the ".env" file; entries that are not UTF-8
  // are not in it.
  const auto v = env_value(config.environment ? config.environment() : process_environment(), "QEL_TRADING_MODE");
  return v && ascii_lower(trim_white_space(*v)) == "live";
}

// The empty string returned for a missing key only fills the slot; callers must check `missing`
// before using the result.
std::string required_env(const EnvMap& env, std::vector<std::string>& missing, std::string_view key) {
  const auto it = env.find(std::string(key));
  if (it != env.end()) return it->second;
  missing.emplace_back(key);
  return {};
}

Expected<VenueCredentials, std::vector<std::string>> load_blofin_credentials(const std::filesystem::path& env_dir,
                                                                             SafetyMode mode,
                                                                             const EnvPairs& environment) {
  const EnvMap env = load_env_map(env_dir, environment);
  // Only testnet selects the demo variable names; paper and live both read the live names.
  const bool demo = mode == SafetyMode::Testnet;
  std::vector<std::string> missing;
  VenueCredentials c;
  c.api_key = required_env(env, missing, demo ? "BLOFIN_DEMO_API_KEY" : "BLOFIN_API_KEY");
  c.api_secret = required_env(env, missing, demo ? "BLOFIN_DEMO_API_SECRET" : "BLOFIN_API_SECRET");
  // The passphrase and the broker id are optional: when absent they keep their defaults and are
  // not reported as missing.
  if (auto it = env.find(demo ? "BLOFIN_DEMO_API_PASSPHRASE" : "BLOFIN_API_PASSPHRASE"); it != env.end())
    c.passphrase = it->second;
  if (auto it = env.find("BLOFIN_BROKER_ID"); it != env.end()) c.broker_id = it->second;
  // Key and secret are both looked up before failing, so the refusal lists every absent name at
  // once.
  if (!missing.empty()) return unexpected(std::move(missing));
  return c;
}

Expected<VenueCredentials, std::vector<std::string>> load_bitunix_credentials(const std::filesystem::path& env_dir,
                                                                              const EnvPairs& environment) {
  const EnvMap env = load_env_map(env_dir, environment);
  std::vector<std::string> missing;
  VenueCredentials c;
  c.api_key = required_env(env, missing, "BITUNIX_API_KEY");
  c.api_secret = required_env(env, missing, "BITUNIX_API_SECRET");
  if (!missing.empty()) return unexpected(std::move(missing));
  return c;
}

Expected<VenueCredentials, std::vector<std::string>> load_venue_credentials(const ExecutionConfig& config,
                                                                            TradingVenue venue, SafetyMode mode) {
  // The environment is read once here, so the loader works on a single snapshot of it.
  const EnvPairs environment = config.environment ? config.environment() : process_environment();
  if (venue == TradingVenue::Blofin) return load_blofin_credentials(config.env_dir, mode, environment);
  return load_bitunix_credentials(config.env_dir, environment);
}

// Reading the account needs no opt-in and works in paper mode. Bitunix always uses its single URL,
// and Blofin uses the demo URL only in testnet, otherwise the live URL.
Expected<ReadTarget, ReadRefusal> resolve_read_target(const ExecutionConfig& config, TradingVenue venue) {
  const SafetyMode mode = read_safety_mode(config);
  auto keys = load_venue_credentials(config, venue, mode);
  if (!keys) {
    ReadRefusal r;
    r.message = std::string(account::venue_label(venue)) + " needs " + join_texts(keys.error()) +
                ". Add them to the .env file.";
    r.missing = std::move(keys.error());
    return unexpected(std::move(r));
  }
  std::string base = venue == TradingVenue::Bitunix ? config.endpoints.bitunix
                     : mode == SafetyMode::Testnet  ? config.endpoints.blofin_demo
                                                    : config.endpoints.blofin_live;
  return ReadTarget{std::move(base), std::move(*keys)};
}

Expected<ExecutionTarget, ExecutionOutcome> resolve_execution_target(const ExecutionConfig& config,
                                                                     TradingVenue venue) {
  // Checks run in a fixed order: paper, then the opt-in, then Bitunix in testnet, then keys. For
  // example, paper mode with missing keys answers with the paper refusal, not the missing names.
  const SafetyMode mode = read_safety_mode(config);
  const bool opt_in = has_runtime_opt_in(config);
  if (mode == SafetyMode::Paper) return unexpected(ExecutionOutcome::blocked(std::string(kPaperRefusal)));
  if (mode == SafetyMode::Live && !opt_in) return unexpected(ExecutionOutcome::blocked(std::string(kNoOptInRefusal)));
  if (mode == SafetyMode::Testnet && venue == TradingVenue::Bitunix)
    return unexpected(ExecutionOutcome::blocked("Bitunix has no testnet environment, so nothing can be sent."));
  auto keys = load_venue_credentials(config, venue, mode);
  if (!keys)
    return unexpected(ExecutionOutcome::blocked(std::string(account::venue_label(venue)) + " in " +
                                                std::string(account::safety_mode_name(mode)) + " mode needs " +
                                                join_texts(keys.error()) + ". Add them to the .env file."));
  ExecutionTarget t;
  // execution_host returns none only for paper and for Bitunix in testnet, and both are refused
  // above, so it has a value here.
  t.base_url = *execution_host(config, venue, mode);
  t.opt_in = opt_in;
  t.mode = mode;
  t.credentials = std::move(*keys);
  return t;
}

// Bitunix has a host only in live mode; Blofin uses the demo URL in testnet and the live URL in
// live mode.
std::optional<std::string> execution_host(const ExecutionConfig& config, TradingVenue venue, SafetyMode mode) {
  if (mode == SafetyMode::Paper) return std::nullopt;
  if (venue == TradingVenue::Bitunix)
    return mode == SafetyMode::Live ? std::optional<std::string>(config.endpoints.bitunix) : std::nullopt;
  return mode == SafetyMode::Testnet ? config.endpoints.blofin_demo : config.endpoints.blofin_live;
}

}  // namespace qel::execution
