#pragma once
// The archive top-up: every six hours, reports holes in the candle archive and runs the sibling
// archiver tools when the candle file or the footprint days have fallen behind. Never fails and
// never writes either archive itself.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "server/footprint/bar_clock.h"

namespace qel::footprint {

// How a child ended: its exit code, or the signal that ended it.
struct ChildStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};
// "exit status: 1", "signal: 9".
std::string child_status_text(const ChildStatus& status);

// Runs `program` with `args` in `cwd` and waits: the failure text when it cannot be started or
// waited for.
using ToolRunner = std::function<Expected<ChildStatus, std::string>(
    const std::filesystem::path& program, const std::vector<std::string>& args, const std::filesystem::path& cwd)>;

// posix_spawn with standard output and error on /dev/null, standard input and the environment
// inherited, every other descriptor closed, working directory `cwd`; then waits for it.
Expected<ChildStatus, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd);

inline constexpr std::chrono::seconds kTopupPeriod{21'600};
inline constexpr std::int64_t kKlinesBehindMs = 68'400'000;  // 19 hours

// The file name of a directory entry without ".fpc" when it ends so; none otherwise.
std::optional<std::string> fpc_stem(const std::filesystem::directory_entry& entry);
// The day number of a "year-month-day" text (three leading "-" parts that are whole numbers).
std::optional<std::int64_t> fpc_stem_day(const std::string& stem);

// One cycle at `now_ms`: candle continuity, candle top-up, footprint top-up.
void topup_cycle(const std::filesystem::path& data_dir, const std::filesystem::path& root, std::int64_t now_ms,
                 const ToolRunner& runner);

struct TopupHooks {
  NowMs now_ms = wall_clock_ms;
  ToolRunner runner = spawn_and_wait;
  // Sleeps between cycles; returns false to end the loop (tests). The worker's never does.
  std::function<bool(std::chrono::seconds)> sleep;
};

// Cycles forever (or until the hooks' sleep returns false), the first one at once.
void archive_topup(const std::filesystem::path& data_dir, const std::filesystem::path& root,
                   TopupHooks hooks = {});

// The start-up worker's body: archive_topup with the wall clock and real children, sleeping
// through `sleep` (which ends the loop when it returns false).
void archive_topup_task(const std::filesystem::path& data_dir, const std::filesystem::path& root,
                        std::function<bool(std::chrono::seconds)> sleep);

}  // namespace qel::footprint
