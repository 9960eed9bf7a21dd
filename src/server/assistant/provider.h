#pragma once
// The assistant's back end as the routes see it, and its one implementation, the locally
// installed assistant program ("claude-code-local"): finding the program, the process's busy
// flag (one run at a time) and the start of a run.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "core/expected.h"
#include "server/assistant/prompts.h"
#include "server/assistant/run.h"
#include "server/assistant/stream.h"

namespace qel::assistant {

inline constexpr std::string_view kNotInstalled =
    "Claude Code is not installed on this machine (or set QEL_CLAUDE_BIN to claude.exe)";

// What the route hands start_run.
struct RunRequest {
  std::string system_prompt;
  std::string prompt;
  std::optional<std::string> resume;  // checked by the route
  std::string effort;                 // "xhigh" or "high"
  Mode mode = Mode::Overview;
};

struct Started {
  EventReceiver events;
};
struct Busy {};
struct Failed {
  std::string message;
};
using StartOutcome = std::variant<Started, Busy, Failed>;

class AssistantProvider {
 public:
  virtual ~AssistantProvider() = default;
  virtual std::string_view id() const = 0;
  virtual std::string_view model() const = 0;
  virtual Expected<void, std::string> check() const = 0;
  virtual bool busy() const = 0;
  virtual StartOutcome start_run(RunRequest request) = 0;
};

// An environment variable of the process (none when unset).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env_lookup();

// The program: QEL_CLAUDE_BIN (unchanged), each PATH entry (split at ':') joined with
// "claude", $HOME/.local/bin/claude, $HOME/.claude/local/claude; the first that is a regular
// file (links followed) with an execute bit. Searched afresh at every call.
std::optional<std::filesystem::path> find_claude_cli(const EnvLookup& env);

struct ClaudeCodeOptions {
  EnvLookup env = process_env_lookup();
  std::function<std::int64_t()> now_ms;  // wall clock in ms since 1970 (0 before); empty: the system's
  RunTimings timings;
};

// The claude-code-local provider over `data_dir`/"assistant"; runs go on `executor`, each on a
// strand of its own.
class ClaudeCodeLocal final : public AssistantProvider {
 public:
  ClaudeCodeLocal(const std::filesystem::path& data_dir, boost::asio::any_io_executor executor,
                  ClaudeCodeOptions options = {});

  std::string_view id() const override { return provider_id(); }
  std::string_view model() const override { return provider_model(); }
  Expected<void, std::string> check() const override { return assistant_check(); }
  bool busy() const override { return assistant_busy(); }
  StartOutcome start_run(RunRequest request) override { return assistant_start_run(std::move(request)); }

  std::string_view provider_id() const { return "claude-code-local"; }
  std::string_view provider_model() const { return kModel; }
  Expected<void, std::string> assistant_check() const;
  bool assistant_busy() const { return busy_->load(); }
  StartOutcome assistant_start_run(RunRequest request);

  const std::filesystem::path& assistant_dir() const { return assistant_dir_; }

 private:
  std::filesystem::path assistant_dir_;
  boost::asio::any_io_executor executor_;
  ClaudeCodeOptions options_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

std::shared_ptr<AssistantProvider> make_claude_code_provider(const std::filesystem::path& data_dir,
                                                             boost::asio::any_io_executor executor,
                                                             ClaudeCodeOptions options = {});

}  // namespace qel::assistant
