/*
 * Checks the venue client in two layers: first the pure helpers (query text, nonce, signature,
 * answer readers) against fixed tables, then the async calls against a scripted local venue
 * through an HTTP client with a 400 ms limit. The client tests inspect the recorded requests for
 * order, stamps, headers, bodies and signatures. They also check the outcomes for when a ladder
 * rung is blocked or held back.
 */
#include "account/bitunix/bitunix.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/protective_view.h"
#include "support/run_async.h"
#include "support/venue_accounts.h"

namespace qel::account {
namespace {

using test::StubReply;
using test::StubRequest;

TEST(BitunixSigning, KnownVectorQueryAndNonce) {
  const QueryParams params = {{"symbol", "BTCUSDT"}, {"positionId", "1"}};
  // The signed form joins each key and value with no separators, sorted by key whatever the input
  // order.
  EXPECT_EQ(sorted_query_text(params), "positionId1symbolBTCUSDT");
  // The sent query keeps the given order and is not re-sorted.
  EXPECT_EQ(query_string({{"positionId", "1"}, {"symbol", "BTCUSDT"}}), "positionId=1&symbol=BTCUSDT");
  EXPECT_EQ(sorted_query_text({}), "");
  EXPECT_EQ(bitunix_nonce(1700000000000, "tpsl"), "1700000000000tpsl");
  // Punctuation is dropped from the suffix, and the suffix is capped at 24 characters: 30 x's keep
  // 24, and "--" leaves just the timestamp.
  EXPECT_EQ(bitunix_nonce(5, "a-b_c!"), "5abc");
  EXPECT_EQ(bitunix_nonce(5, std::string(30, 'x')), "5" + std::string(24, 'x'));
  EXPECT_EQ(bitunix_nonce(5, "--"), "5");
  // Fixed vector over nonce, timestamp and sorted query with an empty body.
  EXPECT_EQ(bitunix_sign("s3cr3t", "k3y", "1700000000000tpsl", "1700000000000", "positionId1symbolBTCUSDT", ""),
            "e1bb32eea66167349162d2be84f1fdd238fb0e618bd1fbfb3d5b2a20cad126fe");
  const std::string body = R"({"symbol":"BTCUSDT"})";
  // A signature over a body is checked against the test support's separate computation.
  EXPECT_EQ(bitunix_sign("s3cr3t", "k3y", "1tp1", "1", "", body),
            test::bitunix_signature_of("s3cr3t", "k3y", "1tp1", "1", "", body));
}

// Code 0 accepts whether it is a string or a number, but the order id must be a string, and a
// missing clientId falls back to the one sent. Any other non-empty code refuses, with "no message"
// when msg is absent. An empty, fractional or missing code, or a non-object answer, gives no
// verdict.
TEST(BitunixAnswers, OrderAnswerTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":0,"data":{"orderId":"9","clientId":"x"}})", R"(Accepted { order_id: "9", client_id: "x" })"},
      {R"({"code":"0","data":{"orderId":"9"}})", R"(Accepted { order_id: "9", client_id: "sent" })"},
      {R"({"code":0,"data":{"orderId":9}})", R"(Unknown { detail: "the venue reported success but returned no order id" })"},
      {R"({"code":0})", R"(Unknown { detail: "the venue reported success but returned no order id" })"},
      {R"({"code":"10007","msg":"sig"})", R"(Refused { code: "10007", message: "sig" })"},
      {R"({"code":500040,"msg":""})", R"(Refused { code: "500040", message: "" })"},
      {R"({"code":2})", R"(Refused { code: "2", message: "no message" })"},
      {R"({"msg":"x"})", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {R"({"code":""})", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {R"({"code":1.5})", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {R"([1])", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {"<html>", R"(Unknown { detail: "The venue's edge returned an HTML page instead of JSON. The request may not have reached the API at all." })"},
      {" oops", R"(Unknown { detail: "unreadable response: oops" })"},
  };
  // "sent" is the client id the outcome falls back to.
  for (const auto& [answer, want] : cases) EXPECT_EQ(debug_order_outcome(read_bitunix_answer(answer, "sent")), want) << answer;
}

// Rows are filtered to position 7, and quoted and bare numbers both read. Size comes from tpQty or
// slQty, and a missing stop type reads as last; types print in sl/tp order. An absent or null list
// is none, while an object without a list is unreadable.
TEST(BitunixAnswers, PendingListingTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":0,"data":{"orderList":[{"id":"5","positionId":"7","slPrice":"90","slStopType":"mark_price","tpQty":"0.2"}]}})",
       "order 5 sl 90.000000 tp - size 0.200000 mark/last"},
      {R"({"code":0,"data":[{"id":6,"positionId":7,"slPrice":90,"tpPrice":"101.3","tpStopType":"MARK_PRICE","slQty":1}]})",
       "order 6 sl 90.000000 tp 101.300000 size 1.000000 last/mark"},
      {R"({"code":0,"data":[{"id":"8","positionId":"99","slPrice":"90"}]})", "none"},
      {R"({"code":0,"data":[]})", "none"},
      {R"({"code":0,"data":null})", "none"},
      {R"({"code":0})", "none"},
      {R"({"code":0,"data":{}})", "unreadable: the TP/SL listing carried no list"},
      {R"({"code":0,"data":[{"positionId":"7","slPrice":"90"}]})", "unreadable: a TP/SL row carried no `id`"},
      {R"({"code":"10007","msg":"sig"})", "unreadable: 10007: sig"},
      {R"({"msg":"x"})", "unreadable: ?: x"},
      {"<html>", "unreadable: the venue returned an HTML page rather than the API"},
      {"}", "unreadable: the TP/SL listing was not JSON"},
  };
  for (const auto& [answer, want] : cases) {
    EXPECT_EQ(test::protective_view(read_bitunix_pending_stops(answer, "7")), want) << answer;
  }
}

class BitunixClient : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HttpClientOptions o;
    // 400 ms is below the 1500 ms slow reply used below, so that reply times out.
    o.time_limit = std::chrono::milliseconds(400);
    client_ = platform::HttpClient::create(ioc_.get_executor(), o).value();
  }
  // Every rung is the same buy at one price and size; only the client id and unit vary.
  static OrderRung rung(std::string cid, std::string unit = "BTC") {
    return OrderRung{.symbol = "BTCUSDT", .side = OrderSide::Buy, .price = "65000.0", .size = "0.0100",
                     .size_unit = std::move(unit), .client_id = std::move(cid)};
  }
  boost::asio::io_context ioc_;
  std::shared_ptr<platform::HttpClient> client_;
  test::VenueAccounts venue_;
  VenueCredentials keys_{"k3y", "s3cr3t", "", std::nullopt};
};

TEST_F(BitunixClient, OneSignedRequestPerRungStampedNowPlusIndex) {
  // With now = 1000, rung i is stamped 1000 + i. The first rung is blocked on its unit and sends
  // nothing, yet still uses index 0, so the two sent rungs are stamped 1001 and 1002, and "r_2"
  // yields nonce 1001r2.
  auto out = test::run_async(ioc_, bitunix_place_ladder(client_, venue_.base(), keys_,
                                                        {rung("r-1", "contracts"), rung("r_2"), rung("r3")}, 1000));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(debug_order_outcome(out[0]),
            R"(Blocked { reason: "This order is sized in contracts but Bitunix expects BTC. It was built for another venue." })");
  EXPECT_TRUE(out[1].is_accepted());
  const auto reqs = venue_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(test::first_value(reqs[0], "timestamp"), "1001");
  EXPECT_EQ(test::first_value(reqs[0], "nonce"), "1001r2");
  EXPECT_EQ(test::first_value(reqs[1], "timestamp"), "1002");
  std::vector<std::string> names;
  for (auto& [k, v] : reqs[0].headers) names.push_back(k);
  const std::vector<std::string> want = {"api-key", "sign", "nonce", "timestamp", "language", "Content-Type"};
  // std::search needs these six headers adjacent and in this order among all sent ones.
  EXPECT_TRUE(std::search(names.begin(), names.end(), want.begin(), want.end()) != names.end());
  EXPECT_FALSE(reqs[0].has("User-Agent"));
  EXPECT_FALSE(reqs[0].has("time"));
  for (auto& r : reqs) EXPECT_TRUE(test::bitunix_request_signed(r, "k3y", "s3cr3t"));
  EXPECT_EQ(reqs[0].body,
            R"({"symbol":"BTCUSDT","qty":"0.0100","price":"65000.0","side":"BUY","tradeSide":"OPEN","orderType":"LIMIT","effect":"GTC","clientId":"r_2","reduceOnly":false})");
}

TEST_F(BitunixClient, AnUnknownRungHoldsTheRestBackARefusalDoesNot) {
  struct Case {
    std::function<StubReply(const StubRequest&)> second;
    std::size_t requests;
    bool third_blocked;
  };
  // A non-JSON reply or a timeout leaves the second rung's outcome unknown, which blocks the third
  // rung unsent. A refusal is a definite answer, so the third rung still goes out.
  const std::vector<Case> cases = {
      {[](const StubRequest&) { return test::stub_json(200, "not json"); }, 2, true},
      {[](const StubRequest&) { return test::slow_json(std::chrono::milliseconds(1500), R"({"code":0})"); }, 2, true},
      {[](const StubRequest&) { return test::stub_json(200, R"({"code":"20011","msg":"margin"})"); }, 3, false},
  };
  for (const Case& c : cases) {
    test::VenueAccounts venue;
    // The first placement gets a good reply and the second gets the case's reply.
    venue.script("/api/v1/futures/trade/place_order", [](const StubRequest& r) { return test::VenueAccounts::good(r); });
    venue.script("/api/v1/futures/trade/place_order", c.second);
    auto out = test::run_async(ioc_, bitunix_place_ladder(client_, venue.base(), keys_,
                                                          {rung("a"), rung("b"), rung("c")}, 1));
    EXPECT_EQ(venue.count(), c.requests);
    EXPECT_TRUE(out[0].is_accepted());
    EXPECT_EQ(out[2].is_blocked(), c.third_blocked);
    if (c.third_blocked)
      EXPECT_EQ(out[2].blocked_if()->reason,
                "The outcome of an earlier rung is unknown, so the rest of the ladder was held back to avoid doubling "
                "the position.");
  }
}

TEST_F(BitunixClient, StopPlaceModifyAndNoPositionId) {
  // Without a position id nothing is sent and the call is blocked.
  auto blocked = test::run_async(ioc_, bitunix_set_stop(client_, venue_.base(), keys_, "BTCUSDT", std::nullopt, "99.0",
                                                        true, std::nullopt, false, "s1", 5));
  EXPECT_TRUE(blocked.is_blocked());
  EXPECT_EQ(venue_.count(), 0u);
  auto placed = test::run_async(ioc_, bitunix_set_stop(client_, venue_.base(), keys_, "BTCUSDT", std::string("77"),
                                                       "99.0", false, BitunixTakeProfit{"101.3", false}, true, "ar5", 5));
  EXPECT_TRUE(placed.is_accepted());
  const StubRequest q = venue_.requests().at(0);
  // With a position id the stop goes to the modify endpoint, and its nonce is now plus the client
  // id: 5 then ar5.
  EXPECT_EQ(q.target, "/api/v1/futures/tpsl/position/modify_order");
  EXPECT_EQ(q.body,
            R"({"symbol":"BTCUSDT","positionId":"77","slPrice":"99.0","slStopType":"MARK_PRICE","tpPrice":"101.3","tpStopType":"MARK_PRICE"})");
  EXPECT_EQ(test::first_value(q, "nonce"), "5ar5");
  EXPECT_TRUE(test::bitunix_request_signed(q, "k3y", "s3cr3t"));
}

TEST_F(BitunixClient, ListingSendsTheQueryInOrderAndSignsItSorted) {
  auto read = test::run_async(ioc_, bitunix_pending_stops(client_, venue_.base(), keys_, "BTCUSDT", "1", 1700000000000));
  EXPECT_TRUE(read.is_none());
  const StubRequest q = venue_.requests().at(0);
  // The query travels in the given order while the signature covers its sorted text; the nonce is
  // now plus tpsl.
  EXPECT_EQ(q.target, "/api/v1/futures/tpsl/get_pending_orders?positionId=1&symbol=BTCUSDT");
  EXPECT_EQ(test::first_value(q, "nonce"), "1700000000000tpsl");
  EXPECT_TRUE(test::bitunix_request_signed(q, "k3y", "s3cr3t"));
}

}  // namespace
}  // namespace qel::account
