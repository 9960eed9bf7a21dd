// Archived days whose cells are in order are read where they lie; days out of order have their
// rows copied out and sorted. Both must give the same rows and the same levels of every bar.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

#include "core/civil_time.h"
#include "server/fpc/archive.h"
#include "server/history/candle_merge.h"
#include "support/fpc_writer.h"

namespace qel::history {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kMin = 60'000;

class ArchivedCellsInPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("archived_cells_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The days written under `name`, each day's cells as given.
  std::shared_ptr<FootprintArchive> archive_of(const std::string& name,
                                               const std::vector<std::vector<testing::FpcCell>>& days) {
    const auto root = dir_ / name;
    for (std::size_t k = 0; k < days.size(); ++k)
      testing::write_fpc_day(fpc_path(root, "binance-usdm", "BTCUSDT",
                                      format_civil_date(days_to_civil(kFirstDay + static_cast<std::int64_t>(k)))),
                             {10, days[k], 0, std::nullopt});
    return new_footprint_archive(root);
  }

  static constexpr std::int64_t kFirstDay = 19'800;
  std::filesystem::path dir_;
};

std::vector<std::array<std::int64_t, 3>> exact(const std::vector<FpLevel>& levels) {
  std::vector<std::array<std::int64_t, 3>> out;
  for (const FpLevel& l : levels) out.push_back({l.p.exact->units, l.b.exact->units, l.a.exact->units});
  return out;
}

// Two days of cells in (minute, row) order. Plain days have one cell a place and whole volumes;
// the others have cells repeated at one place, negative volumes in one minute and a volume above
// 2^40 in another (bars with those take the float path).
std::vector<std::vector<testing::FpcCell>> days_in_order(bool plain) {
  std::mt19937_64 rng(5);
  std::vector<std::vector<testing::FpcCell>> days(2);
  for (auto& day : days) {
    for (std::uint16_t m : {0, 1, 2, 59, 60, 61, 700, 1438, 1439}) {
      std::vector<std::int32_t> rows;
      for (int k = 0; k < 12; ++k) rows.push_back(static_cast<std::int32_t>(rng() % 40) - 10);
      std::sort(rows.begin(), rows.end());
      if (plain) rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      for (std::int32_t r : rows) {
        std::int64_t ask = static_cast<std::int64_t>(rng() % 5'000'000'000);
        std::int64_t bid = static_cast<std::int64_t>(rng() % 700'000'000);
        if (!plain && m == 61) bid = -bid;
        if (!plain && m == 700 && r == rows.front()) ask = (std::int64_t{1} << 40) + 3;
        if (plain && m == 700 && r == rows.front()) ask = (std::int64_t{1} << 40) - 1;
        day.push_back({m, r, ask, bid});
      }
    }
  }
  return days;
}

TEST_F(ArchivedCellsInPlace, GiveTheRowsAndLevelsOfTheCopiedRows) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain days" : "days with shared places and odd volumes");
    const auto in_order = days_in_order(plain);
    // The same days with their minutes in another order (each minute's cells as they were): a
    // stable sort by place gives back the days in order.
    std::vector<std::vector<testing::FpcCell>> shuffled;
    for (const auto& day : in_order) {
      std::vector<testing::FpcCell> out;
      for (auto it = day.end(); it != day.begin();) {
        auto first = it - 1;
        while (first != day.begin() && (first - 1)->minute == first->minute) --first;
        out.insert(out.end(), first, it);
        it = first;
      }
      shuffled.push_back(std::move(out));
    }
    auto in_place = archive_of(plain ? "plain-in-order" : "in-order", in_order);
    auto copied = archive_of(plain ? "plain-shuffled" : "shuffled", shuffled);

    const std::int64_t day0 = kFirstDay * kDayMs;
    struct Window {
      std::int64_t from, to;
    };
    for (const Window w : {Window{day0, day0 + 2 * kDayMs}, Window{day0 + kMin, day0 + kDayMs + 61 * kMin},
                           Window{day0 + 1439 * kMin, day0 + kDayMs + kMin}}) {
      for (std::uint32_t rows : {10u, 30u, 5u}) {
        SCOPED_TRACE(::testing::Message() << w.from << ".." << w.to << " rows " << rows);
        const ArchiveLevels a = archive_levels(*in_place, "binance-usdm", "BTCUSDT", w.from, w.to, rows, 0.1);
        const ArchiveLevels b = archive_levels(*copied, "binance-usdm", "BTCUSDT", w.from, w.to, rows, 0.1);
        ASSERT_FALSE(a.minutes.days.empty());
        ASSERT_TRUE(a.minutes.rows.empty());
        ASSERT_TRUE(b.minutes.days.empty());
        EXPECT_EQ(a.row_height, b.row_height);
        EXPECT_EQ(a.minutes.by_minute(), b.minutes.by_minute());
        for (std::int64_t span : {kMin, 60 * kMin, 240 * kMin, kDayMs, 2 * kDayMs})
          for (std::int64_t start = day0 - kDayMs; start < day0 + 2 * kDayMs; start += std::max(span, 60 * kMin)) {
            const auto want = archived_levels(b.minutes, start, span);
            ASSERT_EQ(exact(archived_levels(a.minutes, start, span)), exact(want)) << start << " " << span;
            // The float rows of the copied days give them too.
            ASSERT_EQ(exact(archived_levels(b.minutes.by_minute(), start, span)), exact(want));
          }
      }
    }
  }
}

}  // namespace
}  // namespace qel::history
