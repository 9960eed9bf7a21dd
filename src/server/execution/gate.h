#pragma once
// The execution gate: whether an order may leave the process, to which endpoint and with which
// keys. Two switches must agree before anything reaches a live account: the safety mode of
// "weights.toml" and the runtime opt-in of this process (the armed flag, or QEL_TRADING_MODE
// in the process environment). Nothing is cached: every call reads the settings file, the
// ".env" file and the environment again; only the armed flag lives in memory.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "account/records.h"
#include "core/env.h"
#include "core/expected.h"
#include "platform/http_client/http_client.h"

namespace qel::execution {

using account::ExecutionOutcome;
using account::SafetyMode;
using account::TradingVenue;
using account::VenueCredentials;

// The venues' REST base URLs, without a trailing slash.
struct ExecutionEndpoints {
  std::string blofin_live = "https://openapi.blofin.com";
  std::string blofin_demo = "https://demo-trading-openapi.blofin.com";
  std::string bitunix = "https://fapi.bitunix.com";
  // Which of them a test override replaced (QEL_BLOFIN_URL, QEL_BLOFIN_DEMO_URL, QEL_BITUNIX_URL).
  bool blofin_live_overridden = false;
  bool blofin_demo_overridden = false;
  bool bitunix_overridden = false;

  // True when `base_url` is one of the overridden URLs.
  bool is_override(std::string_view base_url) const {
    return (blofin_live_overridden && base_url == blofin_live) || (blofin_demo_overridden && base_url == blofin_demo) ||
           (bitunix_overridden && base_url == bitunix);
  }
};

inline constexpr std::chrono::milliseconds kVenueTimeLimit{20'000};

// The execution settings of the shared state, built once at start-up.
struct ExecutionConfig {
  std::filesystem::path env_dir;     // holds ".env" with the venue keys
  std::filesystem::path config_dir;  // holds "weights.toml"
  std::shared_ptr<platform::HttpClient> client;  // every venue request: 20 s, no user agent
  std::shared_ptr<std::atomic<bool>> armed;      // the operator's runtime opt-in
  ExecutionEndpoints endpoints;
  // The process environment, read on every call (tests give their own).
  std::function<EnvPairs()> environment = process_environment;
};

// Builds the config; the client has the 20 s limit and no user agent of its own, or default
// settings when it cannot be built so.
ExecutionConfig new_execution_config(std::filesystem::path env_dir, std::filesystem::path config_dir,
                                     std::shared_ptr<std::atomic<bool>> armed, boost::asio::any_io_executor executor,
                                     ExecutionEndpoints endpoints = {});

// The value of `key` in the `safety` section of "weights.toml", by the line scanner's rules.
std::optional<std::string> read_safety_setting(const std::filesystem::path& config_dir, std::string_view key);
SafetyMode parse_safety_mode(std::optional<std::string_view> text);
SafetyMode read_safety_mode(const ExecutionConfig& config);
TradingVenue parse_trading_venue(std::optional<std::string_view> text);
TradingVenue read_execution_venue(const ExecutionConfig& config);
bool has_runtime_opt_in(const ExecutionConfig& config);

// The value of `key`, or "" after appending the key's name to `missing`.
std::string required_env(const EnvMap& env, std::vector<std::string>& missing, std::string_view key);

// The keys, or the names of the missing variables (key first).
Expected<VenueCredentials, std::vector<std::string>> load_blofin_credentials(const std::filesystem::path& env_dir,
                                                                             SafetyMode mode,
                                                                             const EnvPairs& environment);
Expected<VenueCredentials, std::vector<std::string>> load_bitunix_credentials(const std::filesystem::path& env_dir,
                                                                              const EnvPairs& environment);
// The same over the config's directory and environment.
Expected<VenueCredentials, std::vector<std::string>> load_venue_credentials(const ExecutionConfig& config,
                                                                            TradingVenue venue, SafetyMode mode);

struct ReadTarget {
  std::string base_url;
  VenueCredentials credentials;
};
struct ReadRefusal {
  std::string message;               // "{venue} needs {names}. Add them to the .env file."
  std::vector<std::string> missing;  // the names the loader reported
};
// Where to read the account, in any safety mode (Blofin testnet: the demo endpoint and keys).
Expected<ReadTarget, ReadRefusal> resolve_read_target(const ExecutionConfig& config, TradingVenue venue);

struct ExecutionTarget {
  std::string base_url;
  bool opt_in = false;
  SafetyMode mode = SafetyMode::Paper;
  VenueCredentials credentials;
};
// Where an order may go, or the Blocked outcome that refuses it.
Expected<ExecutionTarget, ExecutionOutcome> resolve_execution_target(const ExecutionConfig& config,
                                                                     TradingVenue venue);

// The gate's texts.
inline constexpr std::string_view kPaperRefusal = "Safety mode is \"paper\", so nothing is sent to any venue.";
inline constexpr std::string_view kNoOptInRefusal =
    "Safety mode is live but this process has no runtime opt-in. Execution needs both.";

// The base URL execution would use in `mode`, or none (paper; Bitunix in testnet).
std::optional<std::string> execution_host(const ExecutionConfig& config, TradingVenue venue, SafetyMode mode);

}  // namespace qel::execution
