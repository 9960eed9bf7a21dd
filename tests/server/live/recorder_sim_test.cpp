// The recorder simulator that scripts/run starts beside the server: its capture files give the
// chart a live source with minute bars, and its appends reach the next refresh.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "server/live/startup.h"

extern char** environ;

namespace qel {
namespace {

std::filesystem::path simulator_exe() {
  if (const char* bin = std::getenv("QEL_BINARY_DIR"))
    return std::filesystem::path(bin) / "tools/recorder-sim/qel-recorder-sim";
  return QEL_RECORDER_SIM_EXE;
}

// Runs the simulator to its end; its exit status.
int run_simulator(const std::vector<std::string>& args) {
  std::vector<std::string> all = {simulator_exe().string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::uint64_t total_trades(const FootprintDoc& doc) {
  std::uint64_t n = 0;
  for (const auto& slot : doc.bars()) n += std::get<FpBar>(slot).trades;
  return n;
}

TEST(RecorderSimulator, FilledDataDirectoryGivesLiveMinuteBars) {
  const auto dir = std::filesystem::temp_directory_path() / ("recorder_sim_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Five minutes of history, then nothing more.
  ASSERT_EQ(run_simulator({"--data-dir", dir.string(), "--backfill", "300", "--seconds", "0", "--rate", "4"}), 0);
  FootprintMembers m = build_footprint_members(dir / "footprint.json", dir, 100);
  ASSERT_EQ(m.chart_source->kind, FootprintSource::Kind::Live);
  auto first = read_footprint(*m.chart_source, "1m", std::nullopt, 10);
  ASSERT_TRUE(first) << first.error();
  EXPECT_GE(first->bars().size(), 5u);
  EXPECT_EQ(first->get("source")->get<std::string>(), "live");
  const std::uint64_t before = total_trades(*first);
  EXPECT_GT(before, 0u);

  // A running simulator appends to the same capture files; the next refresh picks it up and
  // agrees with a source that reads everything afresh.
  ASSERT_EQ(run_simulator({"--data-dir", dir.string(), "--backfill", "0", "--seconds", "2", "--rate", "50"}), 0);
  ASSERT_TRUE(refresh_venue_source(*m.chart_source->live));
  auto second = read_footprint(*m.chart_source, "1m", std::nullopt, 10);
  ASSERT_TRUE(second) << second.error();
  EXPECT_GT(total_trades(*second), before);
  FootprintMembers fresh = build_footprint_members(dir / "footprint.json", dir, 100);
  auto again = read_footprint(*fresh.chart_source, "1m", std::nullopt, 10);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(footprint_text(*again), footprint_text(*second));
  // The other simulated venues have bars in the venue list too.
  for (const auto& s : m.sources_60s) {
    if (s->venue != Venue::BybitLinear && s->venue != Venue::Okx) continue;
    auto snap = latest_snapshot(*s);
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_FALSE((*snap)->bars.empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel
