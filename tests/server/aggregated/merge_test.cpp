/*
 * Tests merge_venue_footprints, which reads each venue source's capture folder through the test
 * decoder and adds their one-minute bars together. It returns the merged bars plus one report per
 * source. The fixture's source() writes capture lines into a segment under a per-test folder, then
 * opens a source on it with the venue and decoder set. The merge takes the sources, an optional
 * list of names to include and an optional start time in ms.
 */
#include "server/aggregated/merge.h"

#include <gtest/gtest.h>

#include "../live/capture_fixture.h"

namespace qel {
namespace {

using testing::capture_line;
using testing::test_frame;

// The division and multiplication round 1.7e12 ms down to a multiple of 86,400,000 ms (one day).
// Adding 43,200,000 ms (12 h) gives that day's midday.
const std::int64_t kNoonMs = 1'700'000'000'000 / 86'400'000 * 86'400'000 + 43'200'000;

class MergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("merge_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An empty line list writes no segment and so makes no capture folder; such a source is reported
  // as not captured.
  std::shared_ptr<VenueSource> source(Venue venue, std::string symbol, std::vector<std::string> lines) {
    const std::string name(display_venue(venue));
    if (!lines.empty()) {
      testing::CaptureDir capture(dir_, name, symbol);
      capture.append(capture.segment("2024-01-01", 12), lines);
    }
    auto s = new_venue_source(dir_, name, symbol, std::chrono::milliseconds(100));
    s->venue = venue;
    s->decoder = decoder_.decoder();
    return s;
  }
  static std::string trade(std::int64_t ms, std::string_view price, std::string_view size, char side) {
    // capture_line takes nanoseconds, hence ms * 1'000'000, while the frame carries ms.
    return capture_line(ms * 1'000'000, test_frame(ms, price, size, side));
  }

  std::filesystem::path dir_;
  testing::TestDecoder decoder_;
};

TEST_F(MergeTest, BarsOfOneMinuteAreSummedAcrossVenues) {
  auto a = source(Venue::BinanceUsdm, "BTCUSDT",
                  {trade(kNoonMs - 30'000, "99", "1", 'b'), trade(kNoonMs + 1000, "100", "1", 'b'),
                   trade(kNoonMs + 2000, "101", "1", 's')});
  auto b = source(Venue::Okx, "BTC-USDT-SWAP", {trade(kNoonMs + 500, "100.05", "2", 's'), trade(kNoonMs + 3000, "98", "1", 'b')});
  auto absent = source(Venue::BybitLinear, "BTCUSDT", {});
  auto failing = source(Venue::BinanceSpot, "BTCUSDT", {});
  // This source has a folder but no segments, so it is reported as captured with no bars.
  std::filesystem::create_directories(failing->capture_dir);  // a directory without segments

  MergedFootprint all = merge_venue_footprints({a, b, absent, failing}, {}, std::nullopt);
  // The first source's trade 30 s before noon opens an 11:59 bar. All other trades fall in the
  // noon bar, so there are two bars.
  ASSERT_EQ(all.bars.size(), 2u);
  const LiveBar& noon = all.bars[1];
  EXPECT_EQ(noon.open_ns, kNoonMs * 1'000'000);
  // The open is 100 from the first source, even though the second traded 100.05 half a second
  // earlier. Decimal units are 1e9 per whole unit.
  EXPECT_EQ(noon.open.units, 100'000'000'000);   // the first source's open
  EXPECT_EQ(noon.close.units, 98'000'000'000);   // the later source's close
  EXPECT_EQ(noon.high.units, 101'000'000'000);
  EXPECT_EQ(noon.low.units, 98'000'000'000);
  // Four trades in the noon bar, two from each source.
  EXPECT_EQ(noon.trades, 4u);
  // The row at 100 gathers the first source's buy of 1 as ask volume and the second's sell of 2 at
  // 100.05 as bid volume, so 100.05 lands in the 100 row.
  const FootprintLevel* row = noon.levels.find(Decimal{100'000'000'000});
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->ask_volume.units, 1'000'000'000);
  EXPECT_EQ(row->bid_volume.units, 2'000'000'000);
  EXPECT_EQ(row->trades, 2u);
  // The first source has 2 live bars (11:59 and noon), the second 1. The source without a folder
  // is not captured, and the one with an empty folder gets the label "unknown".
  const std::vector<VenueReport> want = {
      {"binance-usdm", "Binance", "BTCUSDT", 2, 0, true},
      {"okx", "OKX", "BTC-USDT-SWAP", 1, 0, true},
      {"bybit-linear", "Bybit", "BTCUSDT", 0, 0, false},
      {"binance-spot", "unknown", "BTCUSDT", 0, 0, true},
  };
  EXPECT_EQ(all.venues, want);

  // From noon on: the 11:59 bar is neither merged nor counted.
  MergedFootprint since = merge_venue_footprints({a, b}, {}, kNoonMs);
  ASSERT_EQ(since.bars.size(), 1u);
  EXPECT_EQ(since.venues[0].live_bars, 1u);

  // A name list leaves the other sources out but still reports them.
  MergedFootprint only_okx = merge_venue_footprints({a, b}, {"okx"}, std::nullopt);
  ASSERT_EQ(only_okx.bars.size(), 1u);
  EXPECT_EQ(only_okx.bars[0].trades, 2u);
  EXPECT_EQ(only_okx.venues[0].live_bars, 0u);
  EXPECT_TRUE(only_okx.venues[0].captured);

  // No sources give no bars and no reports.
  MergedFootprint none = merge_venue_footprints({}, {}, std::nullopt);
  EXPECT_TRUE(none.bars.empty());
  EXPECT_TRUE(none.venues.empty());
}

TEST(VenueLabel, TableAndUnknown) {
  // A venue without a label gives "unknown".
  EXPECT_EQ(venue_label(Venue::HtxSwap), "HTX");
  EXPECT_EQ(venue_label(Venue::Bingx), "BingX");
  EXPECT_EQ(venue_label(Venue::BinanceCoinm), "unknown");
  EXPECT_EQ(venue_label(Venue::CmeGlobex), "unknown");
}

}  // namespace
}  // namespace qel
