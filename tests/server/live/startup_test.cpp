/*
 * Tests build_footprint_members on a temporary data directory. A directory with no captures gives
 * a static-export chart source along with the venue source lists. Captures written by the capture
 * generator give a live chart source whose minute bars add up to the generated trades. Each test
 * gets its own directory, named by process id and test name, which is cleared before the test and
 * removed after it.
 */
#include "server/live/startup.h"

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "core/timeframe.h"

namespace qel {
namespace {

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("startup_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(StartupTest, StaticExportMembersAndNoChartThread) {
  // With no captures in dir_, the chart source is a static export; the 100 passed here becomes
  // each venue source's refresh period in milliseconds.
  FootprintMembers m = build_footprint_members(dir_ / "footprint.json", dir_, 100);
  EXPECT_EQ(m.chart_source->kind, FootprintSource::Kind::StaticExport);
  // Sixteen venue sources at each bar length: the 60-second lists keep 48 segments and the
  // 10-second lists keep 4.
  ASSERT_EQ(m.sources_60s.size(), 16u);
  ASSERT_EQ(m.sources_10s.size(), 16u);
  EXPECT_EQ(m.sources_60s[0]->bar_seconds, 60);
  EXPECT_EQ(m.sources_60s[0]->segments_kept, 48u);
  EXPECT_EQ(m.sources_10s[0]->bar_seconds, 10);
  EXPECT_EQ(m.sources_10s[0]->segments_kept, 4u);
  EXPECT_EQ(m.sources_60s[0]->refresh_period, std::chrono::milliseconds(100));
  EXPECT_EQ(m.footprint_archive->data_dir(), dir_);
  std::atomic<bool> stop{false};
  // stop is never set, so a task that did not return would hang the test.
  live_footprint_poll_task(m, stop);  // a static export source ends at once
}

// Recorder-style captures from the capture generator give a live chart source with bars.
TEST_F(StartupTest, GeneratedCapturesGiveLiveMinuteBars) {
  capture::CaptureOptions options;
  options.data_dir = dir_;
  options.venues = {Venue::BinanceUsdm, Venue::Okx};
  // Rounding 1.7e18 ns down to a minute boundary makes the 600 s span fill ten whole minute bars.
  options.start_ns = 1'700'000'000'000'000'000 / 60'000'000'000 * 60'000'000'000;
  options.duration_ns = 600'000'000'000;
  options.trades_per_second = 3;
  auto summary = capture::write_capture(options);
  ASSERT_TRUE(summary) << summary.error();
  FootprintMembers m = build_footprint_members(dir_ / "footprint.json", dir_, 100);
  ASSERT_EQ(m.chart_source->kind, FootprintSource::Kind::Live);
  auto doc = read_footprint(*m.chart_source, "1m", std::nullopt, 10);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_GE(doc->bars().size(), 10u);
  std::uint64_t trades = 0, expected = 0;
  for (const auto& slot : doc->bars()) trades += std::get<FpBar>(slot).trades;
  // The chart counts only BinanceUsdm trades that the generator marked kept; Okx trades do not
  // reach it.
  for (const auto& t : summary->trades)
    if (t.trade.instrument.venue == Venue::BinanceUsdm && t.kept) ++expected;
  EXPECT_EQ(trades, expected);
  // The venue lists see both venues.
  refresh_venue_source(*m.sources_60s[0]);
  auto okx = std::find_if(m.sources_60s.begin(), m.sources_60s.end(), [](auto& s) { return s->venue == Venue::Okx; });
  ASSERT_TRUE(refresh_venue_source(**okx));
  EXPECT_FALSE((*latest_snapshot(**okx))->bars.empty());
}

}  // namespace
}  // namespace qel
