/*
 * Tests a footprint source. The source picks live capture or the static export once, when it is
 * created. Live reads answer by timeframe, row count and since. A failed live read falls back to
 * the export with one warning. Export documents are returned as stored or reshaped, and an export
 * cache decides when to read the file again. Each test gets a fresh directory; live_source writes
 * seven one-minute trades and plugs in the test decoder.
 */
#include "server/live/chart_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capture_fixture.h"
#include "core/timeframe.h"
#include "support/footprint_log_sink.h"
#include "support/fpc_writer.h"

namespace qel {
namespace {

using testing::capture_line;
using testing::test_frame;

// Integer division floors to the hour: 1,700,000,000,000 / 3,600,000 = 472,222, and times
// 3,600,000 that gives 1,699,999,200,000.
const std::int64_t kT0 = 1'700'000'000'000 / 3'600'000 * 3'600'000;  // ms, an hour boundary

class ChartSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep the directory apart from other tests; remove_all clears anything
    // an earlier run left.
    dir_ = std::filesystem::temp_directory_path() /
           ("chart_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    capture_ = std::make_unique<testing::CaptureDir>(dir_, "binance-usdm", "BTCUSDT");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<FootprintSource> live_source() {
    // Trades at kT0 plus 0 to 6 minutes, priced 65000.0 to 65000.6 and received at their exchange
    // time in ns, fill seven one-minute bars.
    std::vector<std::string> lines;
    for (int m = 0; m < 7; ++m)
      lines.push_back(capture_line((kT0 + m * 60'000) * 1'000'000,
                                   test_frame(kT0 + m * 60'000, "65000." + std::to_string(m), "1", 'b')));
    capture_->append(capture_->segment("2024-01-01", 0), lines);
    // No export exists yet but a capture does, so the source is live.
    auto source = new_footprint_source(export_path(), dir_, std::chrono::milliseconds(100));
    EXPECT_EQ(source->kind, FootprintSource::Kind::Live);
    // The decoder is swapped in before any read, so every frame goes through the test format.
    source->live->decoder = decoder_.decoder();
    return source;
  }
  std::filesystem::path export_path() const { return dir_ / "footprint.json"; }
  void write_export(std::string_view text) { testing::write_file_bytes(export_path(), text); }

  std::filesystem::path dir_;
  std::unique_ptr<testing::CaptureDir> capture_;
  testing::TestDecoder decoder_;
};

constexpr std::string_view kExport =
    R"({"instrument":"binance-usdm:BTCUSDT","native_tick":0.1,"display_tick":1.0,"aggregation":10,"source":"export",)"
    R"("bars":[{"t":60,"o":1.0,"h":2.0,"l":1.0,"c":2.0,"trades":1,"volume":1.0,"delta":1.0,)"
    R"("levels":[{"p":1.0,"b":0.0,"a":0.5},{"p":1.5,"b":0.0,"a":0.5}],"poc":1.0,"val":1.0,"vah":1.0},)"
    R"({"t":120,"o":2.0,"h":2.0,"l":2.0,"c":2.0,"trades":1,"volume":0.0,"delta":0.0,"levels":[],"custom":7}]})";

TEST_F(ChartSourceTest, ChoiceIsMadeOnceAndDescribed) {
  // With no capture at creation the source is the static export, and it stays that way.
  auto source = new_footprint_source(export_path(), dir_, std::chrono::milliseconds(100));
  EXPECT_EQ(source->kind, FootprintSource::Kind::StaticExport);
  EXPECT_EQ(describe_footprint_source(*source), "static export");
  EXPECT_FALSE(earliest_live_bar_ms(*source));
  // The capture directory appearing later changes nothing.
  capture_->append(capture_->segment("2024-01-01", 0), {capture_line(1, test_frame(1, "1", "1", 'b'))});
  EXPECT_EQ(source->kind, FootprintSource::Kind::StaticExport);
  auto live = new_footprint_source(export_path(), dir_, std::chrono::milliseconds(100));
  EXPECT_EQ(describe_footprint_source(*live), "binance-usdm BTCUSDT");
}

TEST_F(ChartSourceTest, LiveAnswersRowsAndTimeframes) {
  auto source = live_source();
  struct Case {
    const char* tf;
    std::optional<std::uint32_t> rows;
    std::uint32_t aggregation;
    std::size_t bars;
  } cases[] = {{"1m", std::nullopt, 10, 7}, {"1m", 0, 1, 7}, {"1m", 250000, 100000, 7}, {"5m", 10, 10, 2}};
  for (const auto& c : cases) {
    auto doc = read_footprint(*source, c.tf, std::nullopt, c.rows);
    ASSERT_TRUE(doc) << c.tf;
    EXPECT_EQ(*doc->get("aggregation"), c.aggregation) << c.tf;
    EXPECT_EQ(doc->bars().size(), c.bars) << c.tf;
    EXPECT_EQ(*doc->get("segments_read"), 1);
    EXPECT_FALSE(doc->contains("partial"));
  }
  // since is in seconds: kT0/1000 + 300 is minute 5, which leaves the bars for minutes 5 and 6.
  // The answer is marked partial and repeats since, while earliest_live_bar_ms answers in ms.
  auto since = read_footprint(*source, "1m", kT0 / 1000 + 300, 10);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->bars().size(), 2u);
  EXPECT_EQ(*since->get("partial"), true);
  EXPECT_EQ(*since->get("since"), kT0 / 1000 + 300);
  EXPECT_EQ(earliest_live_bar_ms(*source), kT0);
  EXPECT_EQ(read_footprint(*source, "5d", std::nullopt, 10).error(), parse_timeframe("5d").error());
}

TEST_F(ChartSourceTest, LiveFallsBackToTheExport) {
  auto source = live_source();
  // The source stays Live, but with no segments left its read fails and the export answers
  // instead.
  std::filesystem::remove_all(capture_->trades_dir());
  write_export(kExport);
  testing::KeptLog log;
  auto doc = read_footprint(*source, "1m", std::nullopt, 10);
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->get("source"), "export");
  // The warning names why the live answer failed; the export is taken "1m" as it stands.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("WARN live footprint unavailable, using the static export why=")) << lines[0];
  EXPECT_NE(lines[0].find("There are no capture segments in"), std::string::npos) << lines[0];
  EXPECT_FALSE(earliest_live_bar_ms(*source));
  // Neither the capture nor the export: the export's error.
  std::filesystem::remove(export_path());
  // With neither the capture nor the export, the error is the export's, which begins with its
  // path.
  EXPECT_TRUE(read_footprint(*source, "1m", std::nullopt, 10).error().starts_with(export_path().string()));
}

TEST_F(ChartSourceTest, StaticExportShapes) {
  write_export(kExport);
  auto source = new_footprint_source(export_path(), dir_, std::chrono::milliseconds(100));
  auto stored = read_footprint(*source, "1m", std::nullopt, 10);
  ASSERT_TRUE(stored);
  // With 1m and 10 rows, matching the stored aggregation, the text comes back byte for byte.
  EXPECT_EQ(footprint_text(*stored), kExport);  // already in shape: returned as stored
  auto finer = read_footprint(*source, "1m", std::nullopt, 5);
  ASSERT_TRUE(finer);
  // A different row count rebuilds the bars, which drops fields the builder does not know, such as
  // "custom".
  EXPECT_EQ(footprint_text(*finer).find("custom"), std::string::npos);  // re-bucketed
  write_export(R"({"bars":[{"t":60,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1}]})");
  auto no_tick = read_footprint(*source, "1m", std::nullopt, 10);
  ASSERT_TRUE(no_tick);
  // Missing volume, delta and levels are filled with zeros and an empty list.
  EXPECT_EQ(footprint_text(*no_tick),
            R"({"bars":[{"t":60,"o":1.0,"h":1.0,"l":1.0,"c":1.0,"trades":1,"volume":0.0,"delta":0.0,"levels":[]}]})");
  write_export(R"({"display_tick":1.0})");
  // Building 5m bars needs bars, so an export without them is an error.
  EXPECT_EQ(read_footprint(*source, "5m", std::nullopt, 10).error(), "footprint export has no `bars`");
}

TEST_F(ChartSourceTest, ExportCacheAndErrors) {
  auto source = new_footprint_source(export_path(), dir_, std::chrono::milliseconds(100));
  auto missing = read_static_export(*source);
  ASSERT_FALSE(missing);
  // The error names the path and the system's reason, and then tells which command to run.
  EXPECT_TRUE(missing.error().starts_with(export_path().string() + " could not be read (No such file or directory). Run `"))
      << missing.error();
  EXPECT_NE(missing.error().find("qel-footprint"), std::string::npos);
  write_export("{");
  EXPECT_TRUE(read_static_export(*source).error().starts_with("footprint export: ")) << read_static_export(*source).error();
  write_export(R"({"v":1})");
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":1})");
  // Same size and time: the cached document answers.
  const auto mtime = std::filesystem::last_write_time(export_path());
  write_export(R"({"v":2})");
  // {"v":1} and {"v":2} are the same size, and the old time is put back, so the cache sees no
  // change.
  std::filesystem::last_write_time(export_path(), mtime);
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":1})");
  // A new modification time: read again.
  std::filesystem::last_write_time(export_path(), mtime + std::chrono::seconds(5));
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":2})");
  // Modification times past what a signed 64-bit count of nanoseconds holds (year 2262 on)
  // still tell changes apart.
  const auto set_mtime = [&](std::int64_t seconds) {
    // utimensat sets the access and modification times in whole seconds, with no conversion
    // through file_time_type.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, export_path().c_str(), times, 0), 0);
  };
  set_mtime(10'413'792'000);  // 2300-01-01
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":2})");
  write_export(R"({"v":4})");
  set_mtime(10'413'792'000);
  // Same size and the same far-off time: the cached {"v":2} answers.
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":2})");
  // One second later is still told apart, so the file is read again.
  set_mtime(10'413'792'001);
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":4})");
  // A broken cache lock: every call reads the file.
  source->export_cache.mark_broken();
  write_export(R"({"v":3})");
  std::filesystem::last_write_time(export_path(), mtime + std::chrono::seconds(5));
  EXPECT_EQ(footprint_text(*read_static_export(*source)), R"({"v":3})");
}

}  // namespace
}  // namespace qel
