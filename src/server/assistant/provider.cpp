/*
 * Finds the local assistant program and starts runs of it. find_claude_cli searches through an
 * environment lookup supplied in the options. ClaudeCodeLocal searches again on every check and
 * every start. It claims a shared atomic busy flag with a compare-exchange, builds a RunSpec whose
 * run folder is named after the start time and the mode, and spawns assistant_run_task on a new
 * strand. start_run returns the receiving end of the event channel. The guard over the busy flag
 * is moved into the task and held there.
 */
#include "server/assistant/provider.h"

#include <sys/stat.h>

#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/wall_clock.h"

namespace qel::assistant {
namespace {

namespace fs = std::filesystem;

// A regular file (links followed) with an execute bit.
bool is_program(const fs::path& path) {
  // stat follows symbolic links. A file counts if it has any one of the three execute bits;
  // whether this process may run it is not checked.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

EnvLookup process_env_lookup() {
  // The lookup calls getenv on every call, so later changes to the environment are seen.
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

std::optional<fs::path> find_claude_cli(const EnvLookup& env) {
  // QEL_CLAUDE_BIN is used only when it is non-empty and executable; otherwise the search goes on.
  if (auto bin = env("QEL_CLAUDE_BIN"); bin && !bin->empty() && is_program(*bin)) return fs::path(*bin);
  if (auto path = env("PATH")) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t colon = path->find(':', pos);
      // substr with npos takes the rest of the string. An empty entry gives a bare "claude"
      // relative to the working directory, so PATH "/usr/bin:" tries "/usr/bin/claude", then
      // "claude".
      const fs::path candidate = fs::path(path->substr(pos, colon - pos)) / "claude";
      if (is_program(candidate)) return candidate;
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  if (auto home = env("HOME")) {
    for (const fs::path& candidate : {fs::path(*home) / ".local" / "bin" / "claude",
                                     fs::path(*home) / ".claude" / "local" / "claude"}) {
      if (is_program(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

ClaudeCodeLocal::ClaudeCodeLocal(const fs::path& data_dir, boost::asio::any_io_executor executor,
                                 ClaudeCodeOptions options)
    : assistant_dir_(data_dir / "assistant"), executor_(std::move(executor)), options_(std::move(options)) {
  // An empty clock is replaced by the wall clock, so now_ms can be called without a check.
  if (!options_.now_ms) options_.now_ms = [] { return wall_clock_ms(); };
}

// Only checks that the program is present; the prompt folder is not checked here.
Expected<void, std::string> ClaudeCodeLocal::assistant_check() const {
  if (!find_claude_cli(options_.env)) return unexpected(std::string(kNotInstalled));
  return {};
}

StartOutcome ClaudeCodeLocal::assistant_start_run(RunRequest request) {
  // The search runs before the busy flag is claimed, so a missing program never touches the flag.
  auto program = find_claude_cli(options_.env);
  if (!program) return Failed{std::string(kNotInstalled)};
  bool expected = false;
  // The flag is set only if it was false; a second start while a run is active gets Busy.
  if (!busy_->compare_exchange_strong(expected, true)) return Busy{};
  BusyGuard guard(busy_);

  const std::int64_t start_ms = options_.now_ms();
  RunSpec spec{
      .program = std::move(*program),
      .work_dir = assistant_dir_ / "work",
      .run_dir = assistant_dir_ / "runs" / fmt::format("{}-{}", start_ms < 0 ? 0 : start_ms, mode_name(request.mode)),
      .system_prompt = std::move(request.system_prompt),
      .prompt = std::move(request.prompt),
      .resume = std::move(request.resume),
      .effort = std::move(request.effort),
      .mode = request.mode,
      .timings = options_.timings,
  };
  // Each run gets its own strand, so its channel and its task are serialised with each other and
  // not with other runs.
  auto strand = boost::asio::make_strand(executor_);
  auto [sender, receiver] = make_event_channel(strand);
  boost::asio::co_spawn(strand, assistant_run_task(std::move(spec), std::move(sender), std::move(guard)),
                        boost::asio::detached);
  return Started{std::move(receiver)};
}

std::shared_ptr<AssistantProvider> make_claude_code_provider(const fs::path& data_dir,
                                                             boost::asio::any_io_executor executor,
                                                             ClaudeCodeOptions options) {
  return std::make_shared<ClaudeCodeLocal>(data_dir, std::move(executor), std::move(options));
}

}  // namespace qel::assistant
