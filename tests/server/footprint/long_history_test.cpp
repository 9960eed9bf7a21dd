// Whole answers over a long history: 90 days of one-minute candles, a live chart with a hole,
// archived cells for the last days, and 10-second bars of two binance-usdm sources (merged where
// their bars share an open time) beside an okx source the seconds path leaves out. Each answer's
// text is pinned by its FNV-1a hash, so any change of a byte (a bar, a number's spelling, a key
// or its place) shows, whichever way the answer is built.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "core/fnv.h"
#include "route_fixture.h"
#include "server/history/candles.h"
#include "support/fpc_writer.h"
#include "support/klines_writer.h"

namespace qel::footprint::test {
namespace {

constexpr std::int64_t kHistoryMinutes = 130'000;  // 5m bars then pass the cap too

class LongHistory : public FootprintRouteFixture {
 protected:
  void SetUp() override {
    FootprintRouteFixture::SetUp();
    // Candles up to the minute before "now" (noon + 10 min).
    const std::int64_t end_ms = kNoon * 1000 + 10 * 60'000;
    const auto series = qel::test::minute_series(end_ms - kHistoryMinutes * 60'000, kHistoryMinutes);
    qel::test::write_klines_file(history::candle_file_path(data(), "BTCUSDT"), series);
    // Archived cells: four days up to the test day, rows around each minute's close, the
    // volumes cycling so bars differ and some rows are imbalanced.
    const std::int64_t first_day = series.front().t / (kDaySecs * 1000);
    for (std::int64_t day = kTestDay - 3; day <= kTestDay; ++day) {
      testing::FpcDayFixture fpc;
      fpc.row_height = 10;
      for (std::uint16_t m = 0; m < 1440; ++m) {
        const auto idx = static_cast<std::size_t>((day - first_day) * 1440 + m);
        const auto centre = static_cast<std::int32_t>(series[std::min(idx, series.size() - 1)].close);
        for (std::int32_t r = -4; r < 4; ++r)
          fpc.cells.push_back(testing::FpcCell{m, centre + r, 1'000'000 * (1 + (m + r + 8) % 7),
                                               3'000'000 * (1 + (m * 3 + r + 8) % 5)});
      }
      testing::write_fpc_day(fpc_path(data(), "binance-usdm", "BTCUSDT", format_civil_date(days_to_civil(day))),
                             fpc);
    }
    // Live bars from noon - 40 min to noon + 9 min, none from noon - 20 to noon - 18 min.
    std::vector<Fill> fills;
    std::uint32_t x = 7;
    for (std::int64_t minute = -40; minute <= 9; ++minute) {
      if (minute >= -20 && minute <= -18) continue;
      for (int k = 0; k < 12; ++k) {
        x = x * 1'103'515'245u + 12'345u;
        const std::int64_t ms = (kNoon + minute * 60) * 1000 + k * 4'000 + 1;
        prices_.push_back(std::to_string(65'000 + static_cast<int>(x >> 20) % 40) + "." +
                          std::to_string((x >> 8) % 10));
        sizes_.push_back("0." + std::to_string(1 + (x >> 12) % 900));
        fills.push_back(Fill{ms, nullptr, nullptr, (x >> 4) % 3 == 0 ? 's' : 'b'});
      }
    }
    for (std::size_t i = 0; i < fills.size(); ++i) {
      fills[i].price = prices_[i].c_str();
      fills[i].size = sizes_[i].c_str();
    }
    live_chart(fills);
    ten_second_sources();
  }

  // Dense trades for the 10-second sources from noon - 30 min to noon + 9 min: a price walking
  // over a few dollars and sizes from 0.001 to 2.5 BTC, so rows of 0.1 and 1.0 both hold several
  // prices and some rows are imbalanced. The second binance-usdm source trades in every third
  // 10-second bar only (those bars are merged with the first source's).
  void ten_second_sources() {
    std::vector<Fill> main, extra;
    std::uint32_t x = 11;
    std::int64_t price_tenths = 650'000;
    for (std::int64_t ms = (kNoon - 30 * 60) * 1000; ms < (kNoon + 9 * 60) * 1000; ms += 730) {
      x = x * 1'103'515'245u + 12'345u;
      price_tenths += static_cast<std::int64_t>((x >> 16) % 7) - 3;
      const bool extra_bar = (ms / 10'000) % 3 == 0 && (x >> 9) % 2 == 0;
      keep_.push_back(std::to_string(price_tenths / 10) + "." + std::to_string(price_tenths % 10));
      const char* price = keep_.back().c_str();
      const int size_milli = 1 + static_cast<int>((x >> 11) % 2500);
      keep_.push_back(std::to_string(size_milli / 1000) + "." + std::to_string(1000 + size_milli % 1000).substr(1));
      (extra_bar ? extra : main).push_back(Fill{ms, price, keep_.back().c_str(), (x >> 5) % 5 < 2 ? 's' : 'b'});
    }
    ctx_.sources_10s = {
        injected_source(data(), "binance-usdm", Venue::BinanceUsdm, "BTCUSDT",
                        snapshot_of(main, 10, Venue::BinanceUsdm, "BTCUSDT")),
        injected_source(data(), "okx", Venue::Okx, "BTC-USDT-SWAP",
                        snapshot_of({{kNoon * 1000 + 5, "64000", "9", 'b'}}, 10, Venue::Okx, "BTC-USDT-SWAP")),
        injected_source(data(), "binance-usdm", Venue::BinanceUsdm, "BTCUSDC",
                        snapshot_of(extra, 10, Venue::BinanceUsdm, "BTCUSDC")),
    };
  }

  std::vector<std::string> prices_, sizes_;
  std::deque<std::string> keep_;  // texts the fills point into
};

TEST_F(LongHistory, AnswersStayByteForByte) {
  const std::string cells = std::to_string((kNoon - 4 * kDaySecs) * 1000);
  const std::string before = std::to_string(kNoon - 25 * 60);
  struct Case {
    std::string query;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"timeframe=1m&rows=10", 0x5914ba3a383bf74f},
      {"timeframe=1m&rows=1", 0xecb5e7ccf00eee88},
      {"timeframe=1m&imb_stack=5", 0x94b35aedec0a14b4},
      {"timeframe=1m&imb_ratio=2&imb_min=0.01", 0x8981a3eab8a6facc},
      {"timeframe=1m&cells=" + cells + "&footprint_days=45", 0xf851dc7521453af0},
      {"timeframe=1m&before=" + before + "&limit=500", 0x535e5a1f7d21f8dd},
      {"timeframe=1m&limit=3&footprint_days=0", 0xa3f1a146c5dff8fc},
      {"timeframe=5m&rows=10", 0x700b0455d6e8b5f1},
      {"timeframe=5m&rows=1&imb_stack=5", 0x5259dccbe016654},
      {"timeframe=5m&cells=" + cells + "&before=" + before, 0xeab24130f488d617},
      {"timeframe=15m", 0xe45fa110e8af5445},
      {"timeframe=1h&rows=10", 0x3d8f52a5be91f6b},
      {"timeframe=4h&imb_stack=2", 0x20ee390f2053e3b1},
      {"timeframe=D", 0x7b0e1d1af5518453},
      {"timeframe=M&footprint_days=45", 0xa5d6516b863a9905},
      {"timeframe=1m&since=" + std::to_string(kNoon - 120), 0x45a23a397bf01386},
      {"timeframe=10s&rows=10", 0x6a7ed9cbc3052f6},
      {"timeframe=10s&rows=1", 0xb5f8b7ea6548df56},
      {"timeframe=10s&imb_stack=5", 0xb87953988a912b60},
      {"timeframe=10s&since=" + std::to_string(kNoon - 120), 0xae62beb6c000f3a},
      {"timeframe=20s&rows=3", 0xab6cc2ba1245a555},
      {"timeframe=30s&rows=10", 0xf99bf854d0bdd20f},
      {"timeframe=30s&rows=1", 0xe8b24dfffbd5eecc},
      {"timeframe=30s&imb_stack=5", 0x83939e5db7472db1},
      {"timeframe=30s&imb_ratio=2&imb_min=0.01", 0xb850f5ee03af1fda},
      {"timeframe=30s&rows=7&since=" + std::to_string(kNoon - 125), 0x79ed7bbb88d686db},
      {"timeframe=40s", 0x5a985497243cd7ca},
      {"timeframe=50s&rows=1000", 0x40caef13d2534bd1},
  };
  for (const Case& c : cases) {
    const auto a = get(c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.body.substr(0, 200);
    ASSERT_FALSE(a.json["bars"].empty()) << c.query;
    const std::uint64_t h = fnv1a64_update(kFnv64Offset, a.body);
    EXPECT_EQ(h, c.hash) << c.query << ": 0x" << std::hex << h << std::dec << ", " << a.body.size() << " bytes, "
                         << a.json["bars"].size() << " bars, dropped " << a.json.value("bars_dropped", 0);
  }
}

}  // namespace
}  // namespace qel::footprint::test
