/*
 * Tests the start-up helpers that read settings and locate files: the chart refresh period from
 * weights.toml, the venue refresh period derived from it, where the risk brackets file sits
 * relative to the configuration directory, when the chart source is live rather than the static
 * export, and how StopFlag sleeps end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/app/background.h"
#include "server/app/checks.h"
#include "server/app/footprint_source.h"
#include "server/app/modes.h"
#include "spawn.h"
#include "store/settings.h"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(RefreshMs, NonNegativeIntegersClampedAnythingElseIs100) {
  // Integers are clamped to 20..10000 ms. A negative, fractional, string or boolean value, or one
  // outside the [chart] table, gives 100 instead, so -5 yields 100 rather than 20, and 250.0 is
  // refused even though it is whole.
  const std::pair<const char*, int> cases[] = {
      {"[chart]\nserver_refresh_ms = 100\n", 100},
      {"[chart]\nserver_refresh_ms = 5\n", 20},
      {"[chart]\nserver_refresh_ms = 0\n", 20},
      {"[chart]\nserver_refresh_ms = 20\n", 20},
      {"[chart]\nserver_refresh_ms = 2500\n", 2500},
      {"[chart]\nserver_refresh_ms = 10000\n", 10000},
      {"[chart]\nserver_refresh_ms = 50000\n", 10000},
      {"[chart]\nserver_refresh_ms = 9223372036854775807\n", 10000},
      {"[chart]\nserver_refresh_ms = -5\n", 100},
      {"[chart]\nserver_refresh_ms = 250.5\n", 100},
      {"[chart]\nserver_refresh_ms = 250.0\n", 100},
      {"[chart]\nserver_refresh_ms = \"250\"\n", 100},
      {"[chart]\nserver_refresh_ms = true\n", 100},
      {"[chart]\nother = 1\n", 100},
      {"chart = 5\n", 100},
      {"server_refresh_ms = 300\n", 100},
      {"", 100},
  };
  for (const auto& [toml, expected] : cases) {
    SCOPED_TRACE(toml);
    auto doc = parse_settings_toml(toml, "weights.toml");
    ASSERT_TRUE(doc);
    EXPECT_EQ(refresh_ms_of(toml_to_json(doc->doc)), expected);
  }
  TempDir dir;
  // load_refresh_ms reads weights.toml from the given directory and falls back to 100 when the
  // file is absent.
  EXPECT_EQ(load_refresh_ms(dir.path()), 100);  // no file
  dir.write("weights.toml", "[chart]\nserver_refresh_ms = 700\n");
  EXPECT_EQ(load_refresh_ms(dir.path()), 700);
}

TEST(WorkPeriods, RefreshThreadsRunAtLeastEverySecond) {
  // The venue refresh period never drops below 1000 ms: 100 and 20 both give 1000, while 2500 is
  // kept.
  EXPECT_EQ(work_periods(100).venue_refresh, std::chrono::milliseconds(1000));
  EXPECT_EQ(work_periods(20).venue_refresh, std::chrono::milliseconds(1000));
  EXPECT_EQ(work_periods(2500).venue_refresh, std::chrono::milliseconds(2500));
}

TEST(RiskBrackets, BesideTheConfigurationDirectory) {
  // The brackets file sits under reference/ in the configuration directory's parent, and a
  // trailing slash is ignored. With no parent left ("config", "/", "") the base is ".", while
  // "/config" keeps the root.
  const std::pair<const char*, const char*> cases[] = {
      {"config", "./reference/binance-brackets.json"},
      {"config/", "./reference/binance-brackets.json"},
      {"examples/config", "examples/reference/binance-brackets.json"},
      {"/srv/qel/config", "/srv/qel/reference/binance-brackets.json"},
      {"/config", "/reference/binance-brackets.json"},
      {"/", "./reference/binance-brackets.json"},
      {"", "./reference/binance-brackets.json"},
  };
  for (const auto& [config, expected] : cases) {
    SCOPED_TRACE(config);
    EXPECT_EQ(locate_risk_brackets(reference_base_dir(config)).string(), expected);
  }
}

TEST(FootprintSourceChoice, LiveOnlyForARealCaptureDirectory) {
  TempDir dir;
  const fs::path capture = live_capture_dir(dir / "data");
  // The live capture path is fixed under the data directory for binance-usdm BTCUSDT trades.
  EXPECT_EQ(capture, dir / "data/raw/binance-usdm/BTCUSDT/trades");
  auto choose = [&] { return choose_chart_source("export.json", dir / "data", std::chrono::milliseconds(250)); };
  // Absent.
  EXPECT_EQ(choose()->kind, FootprintSource::Kind::StaticExport);
  // A file in its place.
  dir.write("data/raw/binance-usdm/BTCUSDT/trades", "x");
  EXPECT_EQ(choose()->kind, FootprintSource::Kind::StaticExport);
  fs::remove(capture);
  // A link to a directory counts as absent, and carries no venue source.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", capture);
  EXPECT_EQ(choose()->kind, FootprintSource::Kind::StaticExport);
  EXPECT_EQ(choose()->live, nullptr);
  EXPECT_EQ(describe_footprint_source(*choose()), "static export");
  fs::remove(capture);
  // A directory: the live source carries the venue source with the refresh period.
  fs::create_directories(capture);
  const auto live = choose();
  EXPECT_EQ(live->kind, FootprintSource::Kind::Live);
  EXPECT_EQ(live->export_path, "export.json");
  ASSERT_NE(live->live, nullptr);
  // The refresh period given to choose_chart_source reaches the live venue source unchanged.
  EXPECT_EQ(live->live->refresh_period, std::chrono::milliseconds(250));
  EXPECT_EQ(describe_footprint_source(*live), "binance-usdm BTCUSDT");
}

TEST(StopFlag, SleepsEndEarlyOnceAStopIsAsked) {
  StopFlag stop;
  // sleep_for returns true when the full wait passes without a stop and false once a stop is
  // asked. The hour-long sleep must therefore end well inside a minute.
  EXPECT_TRUE(stop.sleep_for(std::chrono::milliseconds(1)));
  stop.request_stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop.sleep_for(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
}

}  // namespace
}  // namespace qel::app
