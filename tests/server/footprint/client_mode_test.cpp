// The footprint route behind the data-server layer in client mode, against the Python stand-in
// of the data server: this machine's live bars joined into the server's history, and the live
// bars alone when the server cannot be reached.
#include <unistd.h>

#include "capture/capture.h"
#include "route_fixture.h"
#include "server/upstream/client.h"
#include "server/upstream/join.h"
#include "server/upstream/middleware.h"
#include "support/standin_process.h"

namespace qel::footprint::test {
namespace {

using DataServerStandIn = qel::test::StandIn;

class ClientMode : public FootprintRouteFixture {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "the data-server stand-in needs /usr/bin/python3";
    FootprintRouteFixture::SetUp();
    // A generated capture of binance-usdm from noon for 15 minutes: the live chart source reads
    // it on the first request (three 5-minute bars).
    capture::CaptureOptions o;
    o.data_dir = data();
    o.venues = {Venue::BinanceUsdm};
    o.start_ns = kNoon * 1'000'000'000;
    o.duration_ns = 900'000'000'000;
    o.trades_per_second = 5;
    o.keep_trades = false;
    ASSERT_TRUE(capture::write_capture(o));
    ctx_.chart_source = new_footprint_source(export_path(), data(), std::chrono::milliseconds(100));
    ASSERT_EQ(ctx_.chart_source->kind, FootprintSource::Kind::Live);
    layer_ = upstream::upstream_middleware();
  }
  void TearDown() override { upstream::testing::set_upstream_client(nullptr); }

  void install_client(const std::string& base) {
    upstream::UpstreamOptions o;
    o.time_limit = std::chrono::seconds(10);
    auto client = upstream::make_upstream_client(base, /*fill=*/false, data(), ioc_.get_executor(), o);
    ASSERT_TRUE(client) << client.error();
    upstream::testing::set_upstream_client(*client);
  }
};

TEST_F(ClientMode, LiveBarsJoinTheServersHistory) {
  DataServerStandIn standin;
  ASSERT_GT(standin.port(), 0);
  install_client(standin.base());
  auto a = get("timeframe=5m");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["source"], upstream::kJoinedSource);
  // The stand-in's 31 history bars open at 0, 60, ...: none in the live window.
  EXPECT_EQ(a.json["joined"].dump(), Json({{"history_bars", 31},
                                           {"live_bars", 3},
                                           {"live_from_t", kNoon},
                                           {"live_to_t", kNoon + 600}})
                                         .dump());
  EXPECT_EQ(a.json["bars"].size(), 34u);
  EXPECT_EQ(a.json["bars"].back()["t"], kNoon + 600);
}

TEST_F(ClientMode, OnlyLiveBarsWhenTheServerIsDown) {
  DataServerStandIn standin;
  ASSERT_GT(standin.port(), 0);
  const std::string base = standin.base();
  standin.stop();
  install_client(base);
  auto a = get("timeframe=5m");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["source"], upstream::kOnlyLiveSource);
  EXPECT_FALSE(a.json.contains("joined"));
  EXPECT_EQ(bar_times(a.json), (std::vector<std::int64_t>{kNoon, kNoon + 300, kNoon + 600}));
}

}  // namespace
}  // namespace qel::footprint::test
