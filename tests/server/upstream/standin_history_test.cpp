// The stand-in's history for local runs: one-minute footprint bars for the hour before now,
// shaped as this system's own bars, so that a demo's joined chart runs up to its live bars.
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "processes.h"
#include "support/standin_process.h"

namespace qel::upstream::test {
namespace {

// Whole seconds of system time since the epoch.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(StandInHistory, RecentHistoryIsTheHourBeforeNowInOneMinuteFootprintBars) {
  qel::test::StandIn standin({"--recent-history"});
  ASSERT_GT(standin.port(), 0);
  Exchange http;
  // Flooring the time to whole minutes before and after the request gives the two possible ends of
  // the last bar, in case a minute boundary passes during the request.
  const std::int64_t before = now_s() / 60 * 60;
  const auto reply = http("GET", standin.base() + "/api/footprint?timeframe=1m");
  const std::int64_t after = now_s() / 60 * 60;
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto doc = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(doc["source"], "history");
  const auto& bars = doc["bars"];
  ASSERT_EQ(bars.size(), 60u);
  // The last bar starts at its time t and closes 60 s later.
  const std::int64_t end = bars.back()["t"].get<std::int64_t>() + 60;
  EXPECT_TRUE(end == before || end == after) << end;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = bars[i];
    // Bar i starts at end - 3600 + 60*i, so the 60 bars tile the hour without gaps.
    EXPECT_EQ(b["t"].get<std::int64_t>(), end - 3600 + static_cast<std::int64_t>(i) * 60);
    std::vector<std::string> keys;
    for (const auto& [k, v] : b.items()) keys.push_back(k);
    // ordered_json keeps the keys in their order on the wire, so this also checks the member
    // order.
    EXPECT_EQ(keys, (std::vector<std::string>{"t", "o", "h", "l", "c", "trades", "volume", "delta", "levels"}));
    const double lo = b["l"].get<double>(), hi = b["h"].get<double>();
    const double o = b["o"].get<double>(), c = b["c"].get<double>();
    EXPECT_LE(lo, std::min(o, c));
    EXPECT_GE(hi, std::max(o, c));
    EXPECT_NEAR(lo, 65100, 200);
    // One level per whole price from low to high inclusive; l=65100 and h=65103 give 4 levels.
    ASSERT_EQ(b["levels"].size(), static_cast<std::size_t>(hi - lo) + 1);
    double volume = 0, delta = 0;
    for (std::size_t r = 0; r < b["levels"].size(); ++r) {
      const auto& level = b["levels"][r];
      EXPECT_EQ(level["p"].get<double>(), lo + static_cast<double>(r));
      // Volume adds both sides of each level, and delta is ask minus bid.
      volume += level["b"].get<double>() + level["a"].get<double>();
      delta += level["a"].get<double>() - level["b"].get<double>();
    }
    EXPECT_NEAR(b["volume"].get<double>(), volume, 0.01);
    EXPECT_NEAR(b["delta"].get<double>(), delta, 0.01);
  }
  // The same minute gives the same bars again.
  if (now_s() / 60 * 60 == after) {
    // Run only if the minute has not moved on; this request omits the timeframe and must still
    // give the same bars.
    EXPECT_EQ(nlohmann::ordered_json::parse(http("GET", standin.base() + "/api/footprint").body)["bars"], bars);
  }
}

}  // namespace
}  // namespace qel::upstream::test
