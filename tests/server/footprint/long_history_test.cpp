// Whole answers of the minutes path over a long history: 90 days of one-minute candles, a live
// chart with a hole, archived cells for the last days. Each answer's text is pinned by its
// FNV-1a hash, so any change of a byte (a bar, a number's spelling, a key or its place) shows,
// whichever way the answer is built.
#include <gtest/gtest.h>

#include <cstdio>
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
  }

  std::vector<std::string> prices_, sizes_;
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
