#include "server/live/venue_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>
#include <stdexcept>

#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "support/fpc_writer.h"
#include "server/live/loops.h"
#include "server/live/venue_list.h"

namespace qel {
namespace {

using testing::capture_line;
using testing::CaptureDir;
using testing::test_frame;

constexpr std::int64_t kHourMs = 3'600'000;
const std::int64_t kT0 = 1'700'000'000'000 / kHourMs * kHourMs;  // an hour boundary, ms

std::string trade(std::int64_t ms, std::string_view price, std::string_view size, char side) {
  return capture_line(ms * 1'000'000, test_frame(ms, price, size, side));
}

class LiveSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("live_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    capture_ = std::make_unique<CaptureDir>(dir_, "binance-usdm", "BTCUSDT");
    source_ = make_source();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<VenueSource> make_source() {
    auto s = new_venue_source(dir_, "binance-usdm", "BTCUSDT", std::chrono::milliseconds(100));
    s->decoder = decoder_.decoder();
    return s;
  }
  std::shared_ptr<const LiveSnapshot> refresh_and_take(VenueSource& s) {
    auto r = refresh_venue_source(s);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    auto snap = latest_snapshot(s);
    EXPECT_TRUE(snap);
    return snap ? *snap : nullptr;
  }
  std::string capture_error() const {
    return "There are no capture segments in " + capture_->trades_dir().string() +
           ". Check that qel-recorder is running.";
  }

  std::filesystem::path dir_;
  std::unique_ptr<CaptureDir> capture_;
  testing::TestDecoder decoder_;
  std::shared_ptr<VenueSource> source_;
};

TEST_F(LiveSourceTest, NoSegmentsIsAnErrorNamingTheCaptureDirectory) {
  EXPECT_EQ(refresh_venue_source(*source_).error(), capture_error());
  EXPECT_EQ(latest_snapshot(*source_).error(), capture_error());
  std::filesystem::create_directories(capture_->trades_dir());
  EXPECT_EQ(refresh_venue_source(*source_).error(), capture_error());
  // Files at the top level, wrong endings and deeper files are not segments.
  testing::write_file_bytes(capture_->trades_dir() / "00.jsonl.gz", "x");
  testing::write_file_bytes(capture_->trades_dir() / "2024-01-01" / "00.jsonl", "x");
  testing::write_file_bytes(capture_->trades_dir() / "2024-01-01" / "01.jsonl.gz.tmp", "x");
  testing::write_file_bytes(capture_->trades_dir() / "2024-01-01" / "deep" / "02.jsonl.gz", "x");
  EXPECT_EQ(refresh_venue_source(*source_).error(), capture_error());
}

TEST_F(LiveSourceTest, KeepsTheNewestSegmentsAndDropsLeavers) {
  for (int h = 0; h < 50; ++h)
    capture_->append(capture_->segment("2024-01-0" + std::to_string(1 + h / 24), h % 24),
                     {trade(kT0 + h * kHourMs, "100", "1", 'b')});
  auto snap = refresh_and_take(*source_);
  EXPECT_EQ(snap->segments_read, 48u);
  EXPECT_EQ(snap->segments_available, 50u);
  ASSERT_EQ(snap->bars.size(), 48u);
  EXPECT_EQ(snap->bars.front()->open_ns / 1'000'000, kT0 + 2 * kHourMs);  // the two oldest are not read
  EXPECT_EQ(*decoder_.frames, 48);
  // A newer segment pushes the oldest kept one out of the window: its bars leave too.
  capture_->append(capture_->segment("2024-01-03", 2), {trade(kT0 + 50 * kHourMs, "100", "1", 'b')});
  snap = refresh_and_take(*source_);
  EXPECT_EQ(snap->segments_available, 51u);
  ASSERT_EQ(snap->bars.size(), 48u);
  EXPECT_EQ(snap->bars.front()->open_ns / 1'000'000, kT0 + 3 * kHourMs);
  EXPECT_EQ(*decoder_.frames, 49);
  EXPECT_EQ(source_->cache.lock()->size(), 48u);
}

TEST_F(LiveSourceTest, UnchangedRefreshKeepsTheSameSnapshot) {
  const auto seg = capture_->segment("2024-01-01", 10);
  capture_->append(seg, {trade(kT0, "100.05", "1", 'b'), trade(kT0 + 1, "100.07", "2", 'u')});
  auto first = refresh_and_take(*source_);
  ASSERT_EQ(first->bars.size(), 1u);
  const FootprintLevel* row = first->bars[0]->levels.find(Decimal{100'000'000'000});
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->ask_volume.units, 1'000'000'000);
  EXPECT_EQ(row->bid_volume.units, 2'000'000'000);  // unknown side counts with the sells
  auto second = refresh_and_take(*source_);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(*decoder_.frames, 2);
}

TEST_F(LiveSourceTest, AppendsDecodeOnlyNewLinesRewritesStartOver) {
  const auto older = capture_->segment("2024-01-01", 9);
  const auto seg = capture_->segment("2024-01-01", 10);
  capture_->append(older, {trade(kT0 - kHourMs, "90", "1", 'b')});
  capture_->append(seg, {trade(kT0, "100", "1", 'b'), capture_line(kT0, "not a frame")});
  auto s1 = refresh_and_take(*source_);
  EXPECT_EQ(*decoder_.frames, 3);
  capture_->append(seg, {trade(kT0 + 1000, "101", "1", 's')});
  auto s2 = refresh_and_take(*source_);
  EXPECT_EQ(*decoder_.frames, 4);
  ASSERT_EQ(s2->bars.size(), 2u);
  EXPECT_EQ(s2->bars[1]->close.units, 101'000'000'000);
  EXPECT_EQ(s2->bars[1]->trades, 2u);
  EXPECT_EQ(s1->bars[1]->trades, 1u);  // the old snapshot is untouched
  // The unchanged segment's bar is shared with the previous snapshot, not copied.
  EXPECT_EQ(s1->bars[0].get(), s2->bars[0].get());
  // A rewrite with fewer lines is decoded again from its first line.
  capture_->rewrite(seg, {trade(kT0 + 5, "99", "3", 's')});
  auto s3 = refresh_and_take(*source_);
  EXPECT_EQ(*decoder_.frames, 5);
  EXPECT_EQ(s3->bars[1]->trades, 1u);
  EXPECT_EQ(s3->bars[1]->open.units, 99'000'000'000);
  // A new modification time alone: read again, nothing decoded, a new snapshot with equal bars.
  capture_->touch(seg);
  auto s4 = refresh_and_take(*source_);
  EXPECT_EQ(*decoder_.frames, 5);
  EXPECT_NE(s3.get(), s4.get());
  ASSERT_EQ(s4->bars.size(), s3->bars.size());
  for (std::size_t i = 0; i < s4->bars.size(); ++i) EXPECT_EQ(*s4->bars[i], *s3->bars[i]);
}

TEST_F(LiveSourceTest, BarAcrossTwoSegmentsIsFoldedOnce) {
  // The last seconds of 10 o'clock, received after the hour turned, land in the 11 o'clock file.
  const std::int64_t m = kT0 + kHourMs - 60'000;
  capture_->append(capture_->segment("2024-01-01", 10), {trade(m + 1000, "100", "1", 'b'), trade(m + 2000, "105", "1", 's')});
  capture_->append(capture_->segment("2024-01-01", 11), {trade(m + 50'000, "95", "2", 'b'), trade(m + 59'000, "101", "1", 'b'),
                                                         trade(kT0 + kHourMs, "102", "1", 'b')});
  auto snap = refresh_and_take(*source_);
  ASSERT_EQ(snap->bars.size(), 2u);
  const LiveBar& bar = *snap->bars[0];
  EXPECT_EQ(bar.open.units, 100'000'000'000);
  EXPECT_EQ(bar.close.units, 101'000'000'000);
  EXPECT_EQ(bar.high.units, 105'000'000'000);
  EXPECT_EQ(bar.low.units, 95'000'000'000);
  EXPECT_EQ(bar.trades, 4u);
  EXPECT_EQ(bar.levels.find(Decimal{100'000'000'000})->ask_volume.units, 1'000'000'000);
  // A later trade elsewhere keeps the joined bar as it was made; one in either part makes it anew.
  capture_->append(capture_->segment("2024-01-01", 11), {trade(kT0 + kHourMs + 5000, "103", "1", 'b')});
  auto later = refresh_and_take(*source_);
  EXPECT_EQ(later->bars[0].get(), snap->bars[0].get());
  capture_->append(capture_->segment("2024-01-01", 10), {trade(m + 3000, "94", "1", 's')});
  auto changed = refresh_and_take(*source_);
  EXPECT_NE(changed->bars[0].get(), snap->bars[0].get());
  EXPECT_EQ(changed->bars[0]->low.units, 94'000'000'000);
  EXPECT_EQ(changed->bars[0]->trades, 5u);
  EXPECT_EQ(changed->bars[0]->close.units, 101'000'000'000);
}

TEST_F(LiveSourceTest, UnreadableSegmentsStillPublish) {
  capture_->append_bytes(capture_->segment("2024-01-01", 10), "this is not gzip at all");
  auto snap = refresh_and_take(*source_);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->bars.empty());
  EXPECT_EQ(snap->segments_read, 1u);
  EXPECT_EQ(snap->segments_available, 1u);
}

// Two refreshes of one source at once (the worker's and a first reader's): the one that read
// later lines must not be overwritten by the one that read earlier, or the source keeps an old
// snapshot until a segment changes again. A refresh waiting to publish keeps the next one out.
TEST_F(LiveSourceTest, ConcurrentRefreshesNeverPublishAnOlderSnapshotLast) {
  const auto seg = capture_->segment("2024-01-01", 10);
  capture_->append(seg, {trade(kT0, "100", "1", 'b')});
  ASSERT_TRUE(refresh_venue_source(*source_));
  capture_->append(seg, {trade(kT0 + 1000, "101", "1", 'b')});
  std::future<bool> first, second;
  {
    auto held = source_->snapshot.read();  // a reader keeps the snapshot lock: publishing waits
    first = std::async(std::launch::async, [&] { return refresh_venue_source(*source_).has_value(); });
    for (int i = 0; i < 500 && *decoder_.frames < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(*decoder_.frames, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first refresh now waits to publish
    capture_->append(seg, {trade(kT0 + 2000, "102", "1", 'b')});
    second = std::async(std::launch::async, [&] { return refresh_venue_source(*source_).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(*decoder_.frames, 2) << "a second refresh read on while the first one's snapshot was unpublished";
  }
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  ASSERT_TRUE(refresh_venue_source(*source_));  // nothing changed: the published snapshot stays
  auto snap = latest_snapshot(*source_);
  ASSERT_TRUE(snap);
  ASSERT_EQ((*snap)->bars.size(), 1u);
  EXPECT_EQ((*snap)->bars[0]->trades, 3u);
  EXPECT_EQ((*snap)->bars[0]->close.units, 102'000'000'000);
}

// A segment name held by something that is not a file (a pipe nobody writes to) is unreadable:
// the refresh must not wait on it, and the other segments are published.
TEST_F(LiveSourceTest, SegmentThatIsNotAFileIsSkippedWithoutWaiting) {
  capture_->append(capture_->segment("2024-01-01", 10), {trade(kT0, "100", "1", 'b')});
  const auto pipe = capture_->segment("2024-01-01", 11);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] { return refresh_venue_source(*source_).has_value(); });
  const bool in_time = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!in_time) {
    // Let the blocked reader go (a writer that opens and closes gives it an end of file).
    const int fd = ::open(pipe.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(in_time) << "the refresh waited on a pipe";
  EXPECT_TRUE(done.get());
  auto snap = latest_snapshot(*source_);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)->bars.size(), 1u);
  EXPECT_EQ((*snap)->segments_read, 2u);
}

TEST_F(LiveSourceTest, BrokenLocks) {
  capture_->append(capture_->segment("2024-01-01", 10), {trade(kT0, "100", "1", 'b')});
  // A decoder that throws inside the cache lock breaks it for good.
  source_->decoder = [](std::string_view, std::int64_t, std::vector<Trade>&) { throw std::runtime_error("boom"); };
  EXPECT_THROW((void)refresh_venue_source(*source_), std::runtime_error);
  source_->decoder = decoder_.decoder();
  EXPECT_EQ(refresh_venue_source(*source_).error(), "live footprint cache is poisoned");
  // A broken snapshot lock: refreshes succeed and publish nothing.
  auto other = make_source();
  other->snapshot.mark_broken();
  EXPECT_TRUE(refresh_venue_source(*other));
  EXPECT_EQ(latest_snapshot(*other).error(), "no snapshot after refresh");
}

// After every step, a source kept across the steps equals one that reads everything afresh.
TEST_F(LiveSourceTest, IncrementalRefreshEqualsFreshReads) {
  std::mt19937 rng(3);
  std::vector<std::filesystem::path> segs;
  for (int h = 0; h < 4; ++h) segs.push_back(capture_->segment("2024-01-01", 10 + h));
  std::vector<std::vector<std::string>> content(segs.size());
  std::int64_t t = kT0;
  auto random_lines = [&](int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      t += static_cast<std::int64_t>(rng() % 40'000) - 5'000;
      lines.push_back(trade(t, std::to_string(100 + rng() % 50) + "." + std::to_string(rng() % 10),
                            "0." + std::to_string(1 + rng() % 999), "bsu"[rng() % 3]));
    }
    return lines;
  };
  std::vector<std::size_t> line_count(segs.size(), 0);
  for (int step = 0; step < 80; ++step) {
    const std::size_t k = rng() % segs.size();
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto lines = random_lines(1 + static_cast<int>(rng() % 20));
        capture_->append(segs[k], lines);
        line_count[k] += lines.size();
        break;
      }
      case 2: {  // a member cut off while being written, then completed
        auto lines = random_lines(5);
        std::string text;
        for (auto& l : lines) text += l;
        const std::string member = testing::gzip_member(text);
        const std::size_t cut = member.size() / 2;
        capture_->append_bytes(segs[k], member.substr(0, cut));
        (void)refresh_venue_source(*source_);
        capture_->append_bytes(segs[k], member.substr(cut));
        line_count[k] += lines.size();
        break;
      }
      case 3: {  // truncated to fewer lines
        if (line_count[k] == 0) break;
        const std::size_t n = rng() % line_count[k];
        capture_->rewrite(segs[k], random_lines(static_cast<int>(n)));
        line_count[k] = n;
        break;
      }
      case 4:
        if (std::filesystem::exists(segs[k])) capture_->touch(segs[k]);
        break;
    }
    auto kept = refresh_venue_source(*source_);
    auto fresh_source = make_source();
    auto fresh = refresh_venue_source(*fresh_source);
    ASSERT_EQ(kept.has_value(), fresh.has_value()) << step;
    if (!kept) continue;
    auto a = *latest_snapshot(*source_);
    auto b = *latest_snapshot(*fresh_source);
    ASSERT_EQ(a->bars.size(), b->bars.size()) << step;
    for (std::size_t i = 0; i < a->bars.size(); ++i) ASSERT_EQ(*a->bars[i], *b->bars[i]) << step << " bar " << i;
  }
}

TEST(BuildVenueSources, BarLengthsAndSegmentCounts) {
  struct Case {
    std::int64_t bar;
    std::uint64_t count;
    std::int64_t want_bar;
    std::uint64_t want_count;
  } cases[] = {{60, 7, 60, 48}, {60, std::numeric_limits<std::uint64_t>::max(), 60, 48}, {10, 4, 10, 4},
               {1, 0, 1, 1},   {0, 5, 1, 5},  {-3, 5, 1, 5}, {61, 0, 61, 1}};
  for (const auto& c : cases) {
    auto list = build_venue_sources("/data", std::chrono::milliseconds(100), c.bar, c.count);
    ASSERT_EQ(list.size(), 16u);
    for (const auto& s : list) {
      EXPECT_EQ(s->bar_seconds, c.want_bar);
      EXPECT_EQ(s->segments_kept, c.want_count);
    }
  }
  auto list = build_venue_sources("/data", std::chrono::milliseconds(100), 60, 1);
  EXPECT_EQ(list.front()->venue, Venue::BinanceUsdm);
  EXPECT_EQ(list.back()->venue, Venue::Bitfinex);
  EXPECT_EQ(list.back()->symbol, "tBTCF0_USTF0");
  EXPECT_EQ(list.back()->capture_dir, std::filesystem::path("/data/raw/bitfinex/tBTCF0_USTF0/trades"));
  EXPECT_EQ(list.back()->refresh_period, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace qel
