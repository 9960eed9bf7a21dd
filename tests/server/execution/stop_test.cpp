/*
 * Checks stop-loss handling for two venues: contract sizing, how a read protective order is turned
 * into JSON, and placing or modifying a stop through `ExecutionHarness`. The harness supplies
 * keys, a safety mode, an armed flag in `config_` and fake venues (`live_`, `bitunix_`) that
 * record every request. The tests count those requests to show what was actually sent.
 */
#include "server/execution/stop.h"

#include "harness.h"

namespace qel::execution::test {
namespace {

// Sizes round up to whole contracts: 0.4 becomes 1 and 2.4 becomes 3. Yet 2.0000000001 stays 2, so
// a tiny excess over a whole number does not add a contract.
TEST(BlofinStopSize, RoundsUpToWholeContractsAndRefusesNonPositive) {
  EXPECT_EQ(blofin_stop_size(0.4), "1");
  EXPECT_EQ(blofin_stop_size(2.4), "3");
  EXPECT_EQ(blofin_stop_size(2.5), "3");
  EXPECT_EQ(blofin_stop_size(3.0), "3");
  EXPECT_EQ(blofin_stop_size(2.0000000001), "2");
  // Zero, negative, NaN, infinity and the near-zero 1e-12 all give nullopt. Streaming `bad` names
  // the failing input.
  for (double bad : {0.0, -1.0, std::nan(""), HUGE_VAL, 1e-12}) EXPECT_EQ(blofin_stop_size(bad), std::nullopt) << bad;
}

TEST(ProtectiveOrderView, States) {
  EXPECT_EQ(protective_order_view(ProtectiveOrderRead::none()).dump(), R"({"state":"none"})");
  EXPECT_EQ(protective_order_view(ProtectiveOrderRead::unreadable("x")).dump(), R"({"state":"unreadable","detail":"x"})");
  // The NaN size and the empty take profit both come out as null, and trigger kinds are written in
  // lowercase.
  ProtectiveOrder o{.order_id = "7", .stop = 99.5, .stop_trigger = TriggerKind::Mark, .take_profit = std::nullopt,
                    .take_profit_trigger = TriggerKind::Last, .size = std::nan("")};
  EXPECT_EQ(protective_order_view(ProtectiveOrderRead::order(o)).dump(),
            R"({"state":"order","order":{"order_id":"7","stop":99.5,"stop_trigger":"mark","take_profit":null,"take_profit_trigger":"last","size":null}})");
}

class Stop : public ExecutionHarness {
 protected:
  // Builds a short position whose instrument spelling follows the venue. The default id "77" shows
  // up as positionId in Bitunix bodies, and nullopt exercises the missing-id path.
  VenuePosition position(TradingVenue venue, double size, std::optional<std::string> id = "77") {
    VenuePosition p;
    p.instrument = venue == TradingVenue::Blofin ? "BTC-USDT" : "BTCUSDT";
    p.side = PositionSide::Short;
    p.size = size;
    p.venue_position_id = std::move(id);
    return p;
  }
};

TEST_F(Stop, PaperBlocksThePlacementButStillReads) {
  all_keys();
  safety("paper", "blofin");
  auto out = run(place_or_modify_stop(config_, position(TradingVenue::Blofin, 2), 99.04, TriggerKind::Last,
                                      std::nullopt, "stop1", 5));
  EXPECT_EQ(debug_order_outcome(out),
            R"(Blocked { reason: "Execution was blocked. Safety mode is \"paper\", so nothing is sent to any venue." })");
  // Paper mode blocks the placement, yet the read that follows still reaches the venue: `live_`
  // records one request while `sent()` stays at zero.
  EXPECT_EQ(sent(), 0u);
  EXPECT_TRUE(run(pending_stops(config_, position(TradingVenue::Blofin, 2), 5)).is_none());
  EXPECT_EQ(live_.count(), 1u);
}

TEST_F(Stop, BlofinSizeAndPricesAsSent) {
  all_keys();
  safety("live", "blofin");
  // Live mode plus the armed flag lets orders through.
  config_.armed->store(true);
  ProtectiveOrder resting{.order_id = "t-1", .stop = 90.0, .take_profit = 101.26};
  auto out = run(place_or_modify_stop(config_, position(TradingVenue::Blofin, 0.4), 99.96, TriggerKind::Mark, resting,
                                      "a-b_c", 5));
  EXPECT_TRUE(out.is_accepted()) << debug_order_outcome(out);
  const auto reqs = live_.requests();
  // The call produced two requests, and the second one holds the stop body checked below.
  ASSERT_EQ(reqs.size(), 2u);
  const Json body = Json::parse(reqs[1].body);
  EXPECT_EQ(body["size"], "1");
  // Prices are sent with one decimal: 99.96 becomes "100.0", and the resting take profit 101.26 is
  // carried over as "101.3". The side "buy" closes the short, and "a-b_c" loses its punctuation to
  // become "abc".
  EXPECT_EQ(body["slTriggerPrice"], "100.0");
  EXPECT_EQ(body["tpTriggerPrice"], "101.3");
  EXPECT_EQ(body["side"], "buy");
  EXPECT_EQ(body["clientOrderId"], "abc");
  // A size that is not a positive number sends nothing.
  auto bad = run(place_or_modify_stop(config_, position(TradingVenue::Blofin, 0), 99, TriggerKind::Last, std::nullopt,
                                      "s", 5));
  // A zero size is refused before anything is sent, so the request count stays at 2.
  EXPECT_EQ(debug_order_outcome(bad), R"(Blocked { reason: ")" + std::string(kStopSizeRefusal) + R"(" })");
  EXPECT_EQ(live_.count(), 2u);
}

TEST_F(Stop, BitunixPlaceModifyAndMissingPositionId) {
  all_keys();
  safety("live", "bitunix");
  config_.armed->store(true);
  ProtectiveOrder resting{.order_id = "5", .take_profit = 101.26, .take_profit_trigger = TriggerKind::Mark};
  // A resting order leads to modify_order and no resting order leads to place_order. The resting
  // take profit keeps its own MARK_PRICE trigger while the stop uses LAST_PRICE.
  EXPECT_TRUE(run(place_or_modify_stop(config_, position(TradingVenue::Bitunix, 0.5), 99.04, TriggerKind::Last,
                                       resting, "ar1", 5)).is_accepted());
  EXPECT_TRUE(run(place_or_modify_stop(config_, position(TradingVenue::Bitunix, 0.5), 99.04, TriggerKind::Mark,
                                       std::nullopt, "ar2", 5)).is_accepted());
  const auto reqs = bitunix_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/futures/tpsl/position/modify_order");
  EXPECT_EQ(reqs[0].body,
            R"({"symbol":"BTCUSDT","positionId":"77","slPrice":"99.0","slStopType":"LAST_PRICE","tpPrice":"101.3","tpStopType":"MARK_PRICE"})");
  EXPECT_EQ(reqs[1].target, "/api/v1/futures/tpsl/position/place_order");
  EXPECT_EQ(Json::parse(reqs[1].body).contains("tpPrice"), false);
  // Without a positionId, placement is blocked and the read reports why.
  EXPECT_TRUE(run(place_or_modify_stop(config_, position(TradingVenue::Bitunix, 0.5, std::nullopt), 99,
                                       TriggerKind::Last, std::nullopt, "x", 5)).is_blocked());
  auto read = run(pending_stops(config_, position(TradingVenue::Bitunix, 0.5, std::nullopt), 5));
  EXPECT_EQ(read.unreadable_if()->detail, "The venue reported no positionId, and Bitunix attaches the stop to it.");
  // Clearing the .env keys makes the read name the keys it needs.
  dotenv("");
  auto nokeys = run(pending_stops(config_, position(TradingVenue::Bitunix, 0.5), 5));
  EXPECT_EQ(nokeys.unreadable_if()->detail,
            "Bitunix needs BITUNIX_API_KEY, BITUNIX_API_SECRET. Add them to the .env file.");
  // Neither the blocked placement nor the failed reads sent anything to the venue.
  EXPECT_EQ(bitunix_.count(), 2u);
}

}  // namespace
}  // namespace qel::execution::test
