/*
 * Covers the pure builders and describers on the order path. build_venue_order turns a price and a
 * USDT notional into one venue rung, with its size unit, rounded price and cleaned client id. The
 * describe functions turn outcomes into the sentences the routes return. place_orders is shown to
 * send nothing when the gate it is given is closed; only that last test needs the fixture, for its
 * venue accounts and request count.
 */
#include "server/execution/ladders.h"

#include <cmath>
#include <limits>

#include "harness.h"

namespace qel::execution::test {
namespace {

// 650 USDT at 65000 is 0.01 BTC, which Blofin expresses as 10.0 contracts. The client id keeps
// only letters and digits, so "tp-1 #2" becomes tp12.
TEST(BuildVenueOrder, SizesPricesAndClientIds) {
  auto b = build_venue_order(TradingVenue::Blofin, OrderSide::Buy, 65000, 650, "tp-1 #2", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->symbol, "BTC-USDT");
  EXPECT_EQ(b->price, "65000.0");
  EXPECT_EQ(b->size, "10.0");
  EXPECT_EQ(b->size_unit, "contracts");
  EXPECT_EQ(b->client_id, "tp12");
  EXPECT_FALSE(b->ioc);
  // Bitunix sizes in BTC with four decimals (6.5 / 65000 = 0.0001), and a 40-character client id
  // is cut to 32.
  auto u = build_venue_order(TradingVenue::Bitunix, OrderSide::Sell, 65000, 6.5, std::string(40, 'a'), true);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->size, "0.0001");
  EXPECT_EQ(u->size_unit, "BTC");
  EXPECT_EQ(u->client_id, std::string(32, 'a'));
  EXPECT_TRUE(u->reduce_only);
  // Blofin takes tenths of a contract, so 6.5 USDT gives 0.1. Prices are rounded to one decimal,
  // so 65000.04 goes down and 65000.06 goes up.
  EXPECT_EQ(build_venue_order(TradingVenue::Blofin, OrderSide::Buy, 65000, 6.5, "", false)->size, "0.1");
  EXPECT_EQ(build_venue_order(TradingVenue::Blofin, OrderSide::Buy, 65000.04, 650, "", false)->price, "65000.0");
  EXPECT_EQ(build_venue_order(TradingVenue::Blofin, OrderSide::Buy, 65000.06, 650, "", false)->price, "65000.1");
  // Lot-exact amounts keep their last lot.
  EXPECT_EQ(build_venue_order(TradingVenue::Blofin, OrderSide::Buy, 65000, 45500, "", false)->size, "700.0");
  // 19500 / 65000 = 0.3 BTC comes out as 0.3000, and on Blofin 19.5 USDT comes out as 0.3
  // contracts, so neither loses a lot to floating-point division.
  EXPECT_EQ(build_venue_order(TradingVenue::Bitunix, OrderSide::Buy, 65000, 19500, "", false)->size, "0.3000");
  EXPECT_EQ(build_venue_order(TradingVenue::Blofin, OrderSide::Buy, 65000, 19.5, "", false)->size, "0.3");
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair is refused: 5 USDT is below one lot, and a zero, negative, infinite or NaN price or
  // notional gives no order.
  for (auto [price, notional] : std::vector<std::pair<double, double>>{
           {65000, 5}, {0, 650}, {65000, -1}, {inf, 650}, {std::nan(""), 650}, {65000, inf}}) {
    EXPECT_FALSE(build_venue_order(TradingVenue::Blofin, OrderSide::Buy, price, notional, "", false)) << price;
  }
  // 6.4 / 65000 is about 0.0000985 BTC, just under Bitunix's 0.0001 BTC step.
  EXPECT_FALSE(build_venue_order(TradingVenue::Bitunix, OrderSide::Buy, 65000, 6.4, "", false));
}

// Blocked and skipped reasons get their first letter capitalised after a fixed prefix. A sent
// outcome counts accepted rungs over all rungs and describes only the first refusal, with the
// code's explanation appended when the venue has one.
TEST(DescribeOutcomes, SentencesForEveryVariant) {
  EXPECT_EQ(describe_execution_outcome(ExecutionOutcome::idle()), "There is no trade to place.");
  EXPECT_EQ(describe_execution_outcome(ExecutionOutcome::blocked("nothing")), "Execution was blocked. Nothing");
  EXPECT_EQ(describe_execution_outcome(ExecutionOutcome::skipped("that price")), "Execution was skipped. That price");
  EXPECT_EQ(describe_execution_outcome(ExecutionOutcome::sent("Bitunix live (u)", TradingVenue::Bitunix, {})),
            "0 of 0 rungs were accepted on Bitunix live (u).");
  const auto blofin = ExecutionOutcome::sent(
      "Blofin live (u)", TradingVenue::Blofin,
      {OrderOutcome::refused("152002", "size"), OrderOutcome::refused("103003", "margin"), OrderOutcome::accepted("1", "c")});
  EXPECT_EQ(describe_execution_outcome(blofin),
            "1 of 3 rungs were accepted on Blofin live (u) (152002: size. the size is outside the venue's limits for "
            "this instrument).");
  const auto held = ExecutionOutcome::sent(
      "Bitunix live (u)", TradingVenue::Bitunix,
      {OrderOutcome::accepted("1", "a"), OrderOutcome::unknown("timed out"), OrderOutcome::blocked("held")});
  // An unknown rung adds the check-the-venue sentence, while a blocked rung is only counted in the
  // total.
  EXPECT_EQ(describe_execution_outcome(held),
            "1 of 3 rungs were accepted on Bitunix live (u). 1 rung(s) have an UNKNOWN outcome, so check the venue.");
  // Explanations are per venue: the same code 10007 has none on Blofin and one on Bitunix.
  EXPECT_EQ(refusal_explanation(TradingVenue::Blofin, "10007"), "");
  EXPECT_TRUE(refusal_explanation(TradingVenue::Bitunix, "10007").starts_with("The signature was rejected."));
  const std::string_view kyc = refusal_explanation(TradingVenue::Blofin, "152409");
  EXPECT_NE(kyc.find("gates the              transaction"), std::string_view::npos);
  EXPECT_NE(kyc.find("looking for a              fault"), std::string_view::npos);
  EXPECT_EQ(describe_order_outcome(OrderOutcome::accepted("9", "c")), "The venue accepted the order (order 9).");
  EXPECT_EQ(describe_order_outcome(OrderOutcome::refused("1", "m")), "The venue refused the order (1: m).");
  EXPECT_EQ(describe_order_outcome(OrderOutcome::unknown("d")), "The venue gave no verdict, so check the venue (d).");
  EXPECT_EQ(describe_order_outcome(OrderOutcome::blocked("r")), "The order was not sent (r).");
}

using Ladders = ExecutionHarness;

// place_orders checks the mode and opt-in it is passed. Paper with an opt-in and live without one
// both block each rung, giving one outcome per rung, and an empty list gives an empty result.
TEST_F(Ladders, PlaceOrdersCalledDirectlyBehindAClosedGateSendsNothing) {
  all_keys();
  const OrderRung r = *build_venue_order(TradingVenue::Bitunix, OrderSide::Buy, 65000, 650, "x", false);
  const VenueCredentials keys{"k", "s", "", std::nullopt};
  for (auto [mode, opt_in] : std::vector<std::pair<SafetyMode, bool>>{{SafetyMode::Paper, true}, {SafetyMode::Live, false}}) {
    auto out = run(place_orders({r, r}, bitunix_.base(), 1, config_, keys, opt_in, mode, TradingVenue::Bitunix));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].is_blocked() && out[1].is_blocked());
  }
  EXPECT_TRUE(run(place_orders({}, bitunix_.base(), 1, config_, keys, true, SafetyMode::Live, TradingVenue::Bitunix)).empty());
  EXPECT_EQ(sent(), 0u);
}

}  // namespace
}  // namespace qel::execution::test
