// The pass and the manual stop through the real venue operations and the Bitunix client,
// against a stand-in that counts requests: behind a closed gate only reads go out.
#include <gtest/gtest.h>

#include <atomic>

#include "pass_harness.h"
#include "server/auto_risk/routes.h"
#include "server/auto_risk/venue_link.h"
#include "server/execution/gate.h"
#include "server/execution/position.h"
#include "server/tenant/token/token.h"
#include "server/upstream/client.h"
#include "support/venue_stub.h"

namespace qel::auto_risk::test {
namespace {

// The pending-stop read path; the stub answers it with one stop at 99000 on position 7, and the
// test counts requests to it.
constexpr const char* kPendingPath = "/api/v1/futures/tpsl/get_pending_orders";

class RealGate : public PassHarness {
 protected:
  void SetUp() override {
    PassHarness::SetUp();
    // Clears process-wide test hooks so a client or token key left by an earlier test cannot leak
    // in.
    upstream::testing::set_upstream_client(nullptr);
    tenant::testing::set_token_key(nullptr);
    stub_.json("GET", kPendingPath, 200, R"({"code":0,"data":[{"id":"5","positionId":"7","slPrice":"99000"}]})");
    write_file(dir_ / "work" / ".env", "BITUNIX_API_KEY=k3y\nBITUNIX_API_SECRET=s3cr3t\n");
    execution::ExecutionEndpoints endpoints;
    endpoints.bitunix = stub_.base();
    // Points the venue client at the stub's base address instead of its usual endpoint.
    endpoints.bitunix_overridden = true;
    auto config = std::make_shared<execution::ExecutionConfig>(
        execution::new_execution_config(dir_ / "work", ctx_.config_dir, armed_, ioc_.get_executor(), endpoints));
    config->environment = [] { return EnvPairs{}; };
    // From here on the pass talks to the real execution venue operations, not the FakeVenue.
    ctx_.venue = execution_venue_ops(config);
    ctx_.review_inputs = [](FlowReviewInput& in) {
      in.counted_kinds.emplace();
      in.counted_kinds->insert("cvd_divergence.regular_time_based");
      in.divergences.push_back({"cvd_divergence.regular_time_based", "bear", "5m", in.now_ms});
    };
    AutoRiskSettings s;
    s.trailing.on = true;
    s.take_profit.on = true;
    s.take_profit.strictness = Strictness::Aggressive;
    settings(s);
    execution::VenuePosition p;
    p.instrument = "BTCUSDT";
    p.side = execution::PositionSide::Long;
    p.size = 0.3;
    p.size_unit = "BTC";
    p.entry = 100000;
    p.mark = 101000;
    p.leverage = 10;
    p.liquidation = 90000;
    // The position's own update time is an hour back, while the PolledPosition below carries now_
    // as its read time.
    p.updated_ms = now_ - 3600'000;
    p.venue_position_id = "7";
    polled_ = execution::PolledPosition{now_, execution::PositionRead{p}};
    // Converts polled_ on every call, so edits to it before a run reach the pass.
    ctx_.read_position = [this]() -> boost::asio::awaitable<std::optional<PositionReadCopy>> {
      co_return position_read_copy(polled_);
    };
  }
  void TearDown() override {
    tenant::testing::set_token_key(nullptr);
    ctx_.venue.reset();  // the venue client goes before the context it runs on
    PassHarness::TearDown();
  }

  template <class F>
  void run(F&& f) {
    bool done = false;
    boost::asio::co_spawn(
        ioc_, [&]() -> boost::asio::awaitable<void> {
          co_await f();
          done = true;
        },
        boost::asio::detached);
    ioc_.restart();
    while (!done && ioc_.run_one() > 0) {
    }
    ASSERT_TRUE(done);
  }

  std::size_t writes() const {
    std::size_t n = 0;
    // Every non-GET request counts as a write, whatever its path.
    for (const auto& r : stub_.requests()) n += r.method != "GET";
    return n;
  }

  qel::test::VenueStub stub_;
  boost::asio::io_context ioc_;
  std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
  execution::PolledPosition polled_;
};

TEST_F(RealGate, PaperAndUnarmedLiveSendNothing) {
  // Paper, and live with armed_ still false, must both end as refusals with no write.
  for (const char* mode : {"paper", "live"}) {
    SCOPED_TRACE(mode);
    write_file(ctx_.config_dir / "weights.toml", std::string("[safety]\nmode = \"") + mode +
                                                     "\"\nexecution_venue = \"bitunix\"\n[sizing]\n"
                                                     "max_stop_fraction_to_liquidation = 0.7\n");
    // A fresh record per mode, so the second mode's refusals are logged again.
    ctx_.block->lock()->record = LastActionRecord{};
    const std::size_t before = decisions().size();
    run([this] { return run_auto_risk_pass(ctx_, now_); });
    auto logged = decisions();
    // Two decisions per mode: the refused stop move and the refused take-profit close.
    ASSERT_EQ(logged.size(), before + 2);
    EXPECT_EQ(logged[before].kind, "auto-stop-refused");
    EXPECT_NE(logged[before].summary.find("would have moved"), std::string::npos) << logged[before].summary;
    EXPECT_EQ(logged[before + 1].kind, "auto-take-profit-refused");
    EXPECT_EQ(status()["mode"], mode);

    http::Request req("POST", "/api/auto-risk/stop");
    req.headers().add("Content-Type", "application/json");
    req.set_body(R"({"price":99500})");
    std::optional<http::Response> answer;
    run([&]() -> boost::asio::awaitable<void> { answer.emplace(co_await post_auto_risk_stop(ctx_, req)); });
    const Json body = Json::parse(answer->body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body["outcome"].get<std::string>().rfind("The order was not sent (Execution was blocked. ", 0), 0u)
        << body.dump();
  }
  EXPECT_EQ(writes(), 0u);
  // Reads only: the pass's read, its read in the stop lane, and the manual stop's read, per mode.
  EXPECT_EQ(stub_.requests_to(kPendingPath).size(), 6u);
  std::printf("requests to the venue stand-in: %zu reads, %zu writes\n", stub_.requests().size() - writes(), writes());
}

TEST_F(RealGate, ArmedLiveSendsTheMoveTheCloseInWholeLotsAndTheManualStop) {
  // The write endpoints answer success with order ids 11 and 12.
  stub_.json("POST", "/api/v1/futures/tpsl/position/modify_order", 200, R"({"code":0,"data":{"orderId":"11"}})");
  stub_.json("POST", "/api/v1/futures/trade/place_order", 200, R"({"code":0,"data":{"orderId":"12"}})");
  write_file(ctx_.config_dir / "weights.toml",
             "[safety]\nmode = \"live\"\nexecution_venue = \"bitunix\"\n[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n");
  // Live mode together with armed is the only combination in this file that sends.
  armed_->store(true);
  AutoRiskSettings s = ctx_.block->lock()->settings;
  s.take_profit.share_pct = 30;
  settings(s);
  // Resizes the position to 1 BTC so the 30% share gives the 0.3000 checked below.
  std::get<execution::VenuePosition>(polled_.read.v).size = 1;
  run([this] { return run_auto_risk_pass(ctx_, now_); });
  auto logged = decisions();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].kind, "auto-stop-moved");
  EXPECT_EQ(logged[1].kind, "auto-take-profit");
  const auto orders = stub_.requests_to("/api/v1/futures/trade/place_order");
  ASSERT_EQ(orders.size(), 1u);
  // 30 % of 1 BTC is 3000 whole lots, not one short (0.2999 in floating point).
  EXPECT_NE(orders[0].body.find("\"0.3000\""), std::string::npos) << orders[0].body;
  // One write for the stop modification and one for the close order.
  EXPECT_EQ(writes(), 2u);
}

}  // namespace
}  // namespace qel::auto_risk::test
