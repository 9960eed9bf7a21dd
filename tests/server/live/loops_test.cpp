/*
 * Tests the live refresh loops. A run of failures gives one warning until a success resets it. A
 * decoder that throws breaks the cache, and the loop goes on without reading it again. Refreshing
 * several sources skips missing directories and logs failures at debug level. The venue refresh
 * period has a floor. The fixture sends all logging at debug level to a string stream and restores
 * the default logging afterwards.
 */
#include "server/live/loops.h"

#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "capture_fixture.h"
#include "server/log/log.h"

namespace qel {
namespace {

int count_of(const std::string& text, std::string_view what) {
  int n = 0;
  // Each search starts at at + 1, so overlapping matches are counted too.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    log::install_logging(log::LogSettings{log::LogFilter::parse("debug"), false}, sink_);
    dir_ = std::filesystem::temp_directory_path() /
           ("loops_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    log::install_logging();
    std::filesystem::remove_all(dir_);
  }
  std::string logged() {
    // Logging is flushed first, so lines still buffered reach out_ before it is read.
    log::flush_logging();
    return out_.str();
  }

  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::filesystem::path dir_;
};

TEST_F(LoopsTest, WarnsOnlyAtTheFirstFailureAfterASuccess) {
  auto source = new_venue_source(dir_, "binance-usdm", "BTCUSDT", std::chrono::milliseconds(1));
  testing::TestDecoder decoder;
  source->decoder = decoder.decoder();
  RefreshWarning warning;
  // Three failures in a row give a single warning.
  for (int i = 0; i < 3; ++i) live_refresh_once(*source, warning);
  EXPECT_EQ(count_of(logged(), "live footprint refresh failed"), 1);
  EXPECT_EQ(count_of(logged(), "There are no capture segments in"), 1);
  testing::CaptureDir capture(dir_, "binance-usdm", "BTCUSDT");
  capture.append(capture.segment("2024-01-01", 0), {testing::capture_line(1, testing::test_frame(1, "1", "1", 'b'))});
  // This success re-arms the warning, so the two failures after it add exactly one more.
  live_refresh_once(*source, warning);
  std::filesystem::remove_all(capture.trades_dir());
  live_refresh_once(*source, warning);
  live_refresh_once(*source, warning);
  EXPECT_EQ(count_of(logged(), "live footprint refresh failed"), 2);
}

TEST_F(LoopsTest, LoopsSurviveExceptionsAndStopOnTheFlag) {
  testing::CaptureDir capture(dir_, "binance-usdm", "BTCUSDT");
  capture.append(capture.segment("2024-01-01", 0), {testing::capture_line(1, testing::test_frame(1, "1", "1", 'b'))});
  auto source = new_venue_source(dir_, "binance-usdm", "BTCUSDT", std::chrono::milliseconds(1));
  std::atomic<int> calls{0};
  source->decoder = [&](std::string_view, std::int64_t, std::vector<Trade>&) {
    ++calls;
    throw std::runtime_error("decoder failed");
  };
  std::atomic<bool> stop{false};
  // The loop runs on its own thread and keeps passing until stop is set.
  std::thread t([&] { live_refresh_loop(*source, std::chrono::milliseconds(1), stop); });
  // The first pass throws out of the refresh; later passes find the cache broken. The loop
  // carries on either way, and the run of failures gives one warning.
  for (int i = 0; i < 2000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The exception thrown by the first pass left the cache poisoned, and each refresh now reports
  // that.
  EXPECT_EQ(refresh_venue_source(*source).error(), "live footprint cache is poisoned");
  stop = true;
  t.join();
  const std::string text = logged();
  EXPECT_EQ(count_of(text, "live footprint refresh failed"), 1);
  EXPECT_EQ(count_of(text, "decoder failed"), 1);
  EXPECT_EQ(calls.load(), 1);  // the broken cache is never read again
}

TEST_F(LoopsTest, RefreshSourcesLogsFailuresAtDebugAndSkipsMissingDirectories) {
  auto missing = new_venue_source(dir_, "okx", "BTC-USDT-SWAP", std::chrono::milliseconds(1));
  missing->venue = Venue::Okx;
  auto empty = new_venue_source(dir_, "bybit-linear", "BTCUSDT", std::chrono::milliseconds(1));
  empty->venue = Venue::BybitLinear;
  std::filesystem::create_directories(empty->capture_dir);
  std::atomic<bool> stop{true};
  // stop is already set, so no pass runs and nothing is logged.
  refresh_sources_forever({missing, empty}, std::chrono::milliseconds(1), stop);  // stopped: no pass
  EXPECT_EQ(count_of(logged(), "venue refresh failed"), 0);
  // The missing directory is skipped silently; the empty one fails and is logged at debug level.
  refresh_sources({missing, empty});
  const std::string text = logged();
  EXPECT_EQ(count_of(text, "venue refresh failed"), 1);
  EXPECT_EQ(count_of(text, "bybit-linear"), 2);  // the venue field and the directory in `why`
  EXPECT_EQ(count_of(text, "okx"), 0);
}

TEST(VenueRefreshPeriod, AtLeastOneSecond) {
  // The argument is in milliseconds: values under 1000 are raised to one second, and larger ones
  // are kept as they are.
  EXPECT_EQ(venue_refresh_period(100), std::chrono::seconds(1));
  EXPECT_EQ(venue_refresh_period(2500), std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace qel
