#include "server/fpc/archive.h"

#include <gtest/gtest.h>

#include "core/civil_time.h"
#include "support/fpc_writer.h"

namespace qel {
namespace {

using testing::FpcCell;
using testing::FpcDayFixture;

constexpr std::int64_t kDayMs = 86'400'000;

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fpc_test_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    archive_ = new_footprint_archive(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path day_path(std::int64_t day) {
    return fpc_path(dir_, "binance-usdm", "BTCUSDT", format_civil_date(days_to_civil(day)));
  }
  void write_day(std::int64_t day, const FpcDayFixture& f) { testing::write_fpc_day(day_path(day), f); }
  // The window's rows as floats by minute, with the row height used.
  struct Levels {
    std::map<std::int64_t, std::vector<ArchiveRow>> minutes;
    std::uint32_t row_height = 0;
  };
  Levels levels(std::int64_t from_ms, std::int64_t to_ms, std::uint32_t rows = 10) {
    const ArchiveLevels got = archive_levels(*archive_, "binance-usdm", "BTCUSDT", from_ms, to_ms, rows, 0.1);
    return Levels{got.minutes.by_minute(), got.row_height};
  }

  std::filesystem::path dir_;
  std::shared_ptr<FootprintArchive> archive_;
};

TEST_F(ArchiveTest, PathOfADay) {
  const std::int64_t day = civil_to_days(2024, 3, 9);
  EXPECT_EQ(day, 19791);
  EXPECT_EQ(day_path(day), dir_ / "archive/footprint/binance-usdm/BTCUSDT/2024-03-09.fpc");
}

TEST_F(ArchiveTest, DecodesShortAndDamagedFiles) {
  const std::string full = testing::fpc_day_bytes(
      {7, {{1, 2, 3, 4}, {5, -6, 7, 8}, {9, 10, 11, 12}}, 2, std::nullopt});
  struct Case {
    const char* name;
    std::string compressed;
    std::optional<std::string> error;  // a substring of the error
    std::uint32_t height;
    std::size_t cells;
    std::size_t bars;
  } cases[] = {
      {"magic only", testing::gzip_member("DUVERU01"), std::nullopt, 10, 0, 0},
      {"half a height", testing::gzip_member("DUVERU01\x05\x00"), std::nullopt, 10, 0, 0},
      {"height only", testing::gzip_member(std::string("DUVERU01\x05\x00\x00\x00\x09", 13)), std::nullopt, 5, 0, 0},
      {"whole", testing::gzip_member(full), std::nullopt, 7, 3, 2},
      {"trailing bytes ignored", testing::gzip_member(full) + "garbage", std::nullopt, 7, 3, 2},
      {"decompressed data cut inside a cell", testing::gzip_member(full.substr(0, 16 + 22 * 2 + 5)),
       std::nullopt, 7, 2, 0},
      {"count beyond the data", testing::gzip_member(testing::fpc_day_bytes({10, {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}, 0, 0xffffffffu})),
       std::nullopt, 10, 3, 0},
      {"foreign magic", testing::gzip_member("DUVERU02xxxxxxxx"), "not a qel footprint archive", 0, 0, 0},
      {"too short", testing::gzip_member("DUV"), "not a qel footprint archive", 0, 0, 0},
      {"not gzip", "plain text", "", 0, 0, 0},
      {"cut-off member", testing::gzip_member(full).substr(0, 20), "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto path = dir_ / "x.fpc";
    testing::write_file_bytes(path, c.compressed);
    auto day = read_archive_day(path);
    if (c.error) {
      ASSERT_FALSE(day) << c.name;
      EXPECT_NE(day.error().find(*c.error), std::string::npos) << c.name << ": " << day.error();
      continue;
    }
    ASSERT_TRUE(day) << c.name << ": " << day.error();
    EXPECT_EQ(day->row_height, c.height) << c.name;
    EXPECT_EQ(day->cells.size(), c.cells) << c.name;
    EXPECT_EQ(day->bars.size(), c.bars) << c.name;
  }
  auto foreign = read_archive_day(dir_ / "x.fpc");
  testing::write_file_bytes(dir_ / "y.fpc", testing::gzip_member("NOTMAGIC"));
  EXPECT_EQ(read_archive_day(dir_ / "y.fpc").error(), (dir_ / "y.fpc").string() + ": not a qel footprint archive");
  // A count larger than the cells: cells are read while 22 bytes remain (here the bar count and
  // record make a second "cell"), then the rest is taken as the bar count.
  testing::write_file_bytes(dir_ / "z.fpc", testing::gzip_member(testing::fpc_day_bytes({10, {{1, 2, 3, 4}}, 1, 0xffffffffu})));
  auto z = read_archive_day(dir_ / "z.fpc");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->cells.size(), 2u);
  EXPECT_EQ(z->cells[0], (ArchiveCell{1, 2, 3, 4}));
  EXPECT_EQ(z->bars.size(), 0u);
  EXPECT_FALSE(read_archive_day(dir_ / "missing.fpc"));
}

TEST_F(ArchiveTest, WindowRegroupingAndSums) {
  const std::int64_t d = civil_to_days(2024, 3, 9);
  write_day(d, {10, {{1439, -1, 100'000'000, 0}, {1439, -2, 1'000'000, 2'000'000}, {1439, -3, 0, 0},
                     {1439, 0, 123456789, 0}, {1439, 2, 0, 5'000'000}, {0, 0, 1, 1}},
                0, std::nullopt});
  write_day(d + 1, {10, {{0, 4, 7, 7}, {1, 4, 9, 9}}, 0, std::nullopt});
  const std::int64_t from = d * kDayMs + 1439 * 60'000;  // 23:59
  auto got = levels(from, from + 2 * 60'000, 30);
  EXPECT_EQ(got.row_height, 30u);
  ASSERT_EQ(got.minutes.size(), 2u);
  const auto& last_minute = got.minutes.at(from);
  ASSERT_EQ(last_minute.size(), 2u);
  EXPECT_EQ(last_minute[0].price, -1.0 * 30 * 0.1);
  EXPECT_EQ(last_minute[0].ask, 1.01);
  EXPECT_EQ(last_minute[0].bid, 0.02);
  EXPECT_EQ(last_minute[1].price, 0.0);
  EXPECT_EQ(last_minute[1].ask, 1.23456789);
  EXPECT_EQ(last_minute[1].bid, 0.05);
  EXPECT_EQ(got.minutes.at((d + 1) * kDayMs)[0].price, 1 * 30 * 0.1);
  // A request the file's height does not divide uses the file's height and says so.
  for (std::uint32_t rows : {25u, 5u}) {
    auto g = levels(from, from + 60'000, rows);
    EXPECT_EQ(g.row_height, 10u);
    EXPECT_EQ(g.minutes.at(from).size(), 5u);
  }
  // to_ms at midnight: the next day is not read.
  EXPECT_FALSE(levels(from, (d + 1) * kDayMs).minutes.contains((d + 1) * kDayMs));
  // No day at all: the requested height is reported.
  EXPECT_EQ(levels(0, 60'000, 0).row_height, 1u);
}

TEST_F(ArchiveTest, CacheKeepsEightDaysAndNoticesRewrittenFiles) {
  const std::int64_t d0 = 20000;
  for (std::int64_t k = 0; k < 9; ++k) write_day(d0 + k, {10, {{0, 1, 100'000'000, 0}}, 0, std::nullopt});
  auto rows_of = [&](std::int64_t day) {
    auto g = levels(day * kDayMs, day * kDayMs + 60'000);
    return g.minutes.empty() ? -1.0 : g.minutes.begin()->second[0].ask;
  };
  // Rewrites a day with the same size and modification time: only the cache can tell.
  auto rewrite_quietly = [&](std::int64_t day, std::int64_t ask) {
    const auto mtime = std::filesystem::last_write_time(day_path(day));
    write_day(day, {10, {{0, 1, ask, 0}}, 0, std::nullopt});
    std::filesystem::last_write_time(day_path(day), mtime);
  };
  for (std::int64_t k = 0; k < 8; ++k) EXPECT_EQ(rows_of(d0 + k), 1.0);
  rewrite_quietly(d0, 200'000'000);
  EXPECT_EQ(rows_of(d0), 1.0);  // a hit, and hits do not move the entry
  EXPECT_EQ(rows_of(d0 + 8), 1.0);  // the ninth day evicts the first read
  EXPECT_EQ(rows_of(d0), 2.0);
  rewrite_quietly(d0 + 2, 300'000'000);
  EXPECT_EQ(rows_of(d0 + 2), 1.0);
  // A rewritten file (another size or time) is read again even while its day is cached.
  write_day(d0 + 3, {10, {{0, 1, 400'000'000, 0}, {0, 2, 0, 0}}, 0, std::nullopt});
  EXPECT_EQ(rows_of(d0 + 3), 4.0);
  // A broken lock turns the cache off: every call reads the files.
  archive_->days().mark_broken();
  EXPECT_EQ(rows_of(d0 + 2), 3.0);
  // A damaged day gives nothing and is not cached.
  testing::write_file_bytes(day_path(d0 + 20), "junk");
  EXPECT_EQ(rows_of(d0 + 20), -1.0);
}

TEST_F(ArchiveTest, HasDaysWhenTheFolderHoldsAnEntry) {
  EXPECT_FALSE(archive_has_days(*archive_, "binance-usdm", "BTCUSDT"));
  std::filesystem::create_directories(dir_ / "archive/footprint/binance-usdm/BTCUSDT");
  EXPECT_FALSE(archive_has_days(*archive_, "binance-usdm", "BTCUSDT"));
  write_day(1, {});
  EXPECT_TRUE(archive_has_days(*archive_, "binance-usdm", "BTCUSDT"));
}

}  // namespace
}  // namespace qel
