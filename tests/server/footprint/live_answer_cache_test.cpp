// The chart's live answers kept per snapshot: the same snapshot, timeframe and rows give the kept
// document; a new snapshot, other rows or another timeframe are built afresh, and since answers
// are never kept.
#include <gtest/gtest.h>

#include "route_fixture.h"

namespace qel::footprint::test {
namespace {

class LiveAnswerCacheTest : public FootprintRouteFixture {
 protected:
  std::string read(const char* tf, std::optional<std::int64_t> since = std::nullopt, std::uint32_t rows = 10) {
    auto doc = read_footprint(*ctx_.chart_source, tf, since, rows);
    EXPECT_TRUE(doc.has_value());
    return doc ? footprint_text(*doc) : std::string();
  }
  void bars_at(std::int64_t first_minute_s, int minutes) {
    std::vector<Fill> fills;
    for (int m = 0; m < minutes; ++m) {
      fills.push_back({(first_minute_s + m * 60) * 1000 + 5, "65000.1", "0.5", 'b'});
      fills.push_back({(first_minute_s + m * 60) * 1000 + 9, "65003.4", "0.25", 's'});
    }
    if (!ctx_.chart_source)
      live_chart(fills);
    else  // the same source, refreshed to a new snapshot
      *ctx_.chart_source->live->snapshot.write() = snapshot_of(fills, 60, Venue::BinanceUsdm, "BTCUSDT");
  }
  std::size_t kept() { return ctx_.chart_source->live_answers.lock()->size(); }
};

TEST_F(LiveAnswerCacheTest, KeptPerSnapshotTimeframeAndRows) {
  bars_at(kNoon, 12);
  const std::string one = read("1m"), five = read("5m"), fine = read("1m", std::nullopt, 1);
  EXPECT_NE(one, five);
  EXPECT_NE(one, fine);
  EXPECT_EQ(kept(), 3u);
  // Kept answers are the same text, and handing one out leaves the kept copy as it was.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(read("1m"), one);
    EXPECT_EQ(read("5m"), five);
    EXPECT_EQ(read("1m", std::nullopt, 1), fine);
  }
  // A since answer is cut from the snapshot and not kept.
  const std::string polled = read("1m", kNoon + 600);
  EXPECT_NE(polled, one);
  EXPECT_NE(polled.find("\"since\""), std::string::npos);
  EXPECT_EQ(kept(), 3u);

  // A new snapshot: its own bars, and the older snapshot's answers are let go.
  bars_at(kNoon + 3600, 3);
  const std::string later = read("1m");
  EXPECT_NE(later, one);
  EXPECT_NE(later.find(std::to_string(kNoon + 3600 + 120)), std::string::npos);
  EXPECT_EQ(later.find(std::to_string(kNoon + 660)), std::string::npos);
  EXPECT_EQ(kept(), 1u);

  // At most four answers of one snapshot.
  for (const char* tf : {"3m", "5m", "15m", "30m", "1h"}) read(tf);
  EXPECT_EQ(kept(), kLiveAnswerCacheEntries);
  EXPECT_EQ(read("1m"), later);  // built again after it was let go
}

}  // namespace
}  // namespace qel::footprint::test
