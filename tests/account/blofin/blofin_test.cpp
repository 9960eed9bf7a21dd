/*
 * Checks the batch and stop venue client in two layers. Signing, the readers that turn batch, stop
 * and pending-stop answers into outcomes, key masking and number reading are checked against fixed
 * tables. The async calls are then run against a scripted local venue, checking header order,
 * nonces, bodies and signatures, and that one rung in the wrong unit blocks a whole ladder. They
 * also check how replacing a stop cancels the resting one first and lets the cancel's outcome
 * decide whether anything is placed.
 */
#include "account/blofin/blofin.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "account/blofin/answers.h"
#include "support/protective_view.h"
#include "support/run_async.h"
#include "support/venue_accounts.h"

namespace qel::account {
namespace {

using test::StubReply;
using test::StubRequest;

// Signatures recomputed by the stand-in's own signer.
TEST(BlofinSigning, KnownVectorsAndTheStandInsSigner) {
  // The signature is computed over the path with its query, the method, the timestamp, the nonce
  // and the body.
  const std::string sig = blofin_sign("s3cr3t", "/api/v1/trade/orders-tpsl-pending?instId=BTC-USDT", "GET",
                                      "1700000000000", "1700000000000-tpsl", "");
  EXPECT_EQ(sig, "Yjk1ZmExZjE1MWFlYjdjNmRiYjAwNmU4ODMzMzE2YTM5MjI1YTE0NTE1OTA0ZjI2ZTQ2NjEyNDIyYzk4NDQ1NA==");
  // 88 base64 characters encode 64 bytes: 21 full groups of 3 plus one leftover byte, hence the
  // two padding characters checked below.
  EXPECT_EQ(sig.size(), 88u);
  const std::string body = R"([{"instId":"BTC-USDT"}])";
  const std::string post = blofin_sign("s3cr3t", "/api/v1/trade/batch-orders", "POST", "1700000000000",
                                       "1700000000000-tp1", body);
  // Adjacent literals concatenate, so the helper receives one string in the order path, method,
  // timestamp, nonce, body.
  EXPECT_EQ(post, test::blofin_signature_of("s3cr3t", "/api/v1/trade/batch-orders" "POST" "1700000000000"
                                                      "1700000000000-tp1" + body));
  EXPECT_EQ(post.substr(86), "==");
}

TEST(BlofinAnswers, BatchAnswerTable) {
  // Only the client ids are set; they fill in the client id of an accepted entry that omits one,
  // matched by position.
  const std::vector<OrderRung> two = {OrderRung{.client_id = "a"}, OrderRung{.client_id = "b"}};
  struct Case {
    const char* answer;
    std::vector<std::string> debug;
  };
  // Root code 0 accepts whether it is a string or a number. A refusing root code without data
  // refuses every rung with its message. Entries match rungs by position, and missing entries are
  // unknown. An entry's own code overrides the root code, and an empty one gives no verdict. An
  // empty or numeric orderId gives no order id, while an empty clientOrderId is kept as empty.
  const std::vector<Case> cases = {
      {R"({"code":"0","data":[{"orderId":"1","clientOrderId":"x"},{"orderId":"2"}]})",
       {R"(Accepted { order_id: "1", client_id: "x" })", R"(Accepted { order_id: "2", client_id: "b" })"}},
      // A refusing root code with one accepted entry: matched by position.
      {R"({"code":"1","data":[{"orderId":"1"}]})",
       {R"(Accepted { order_id: "1", client_id: "a" })",
        R"(Unknown { detail: "the venue returned fewer results than orders submitted" })"}},
      {R"({"code":"152002","msg":"too big"})",
       {R"(Refused { code: "152002", message: "too big" })", R"(Refused { code: "152002", message: "too big" })"}},
      // A numeric root code reads as its decimal text.
      {R"({"code":152002})",
       {R"(Refused { code: "152002", message: "no message" })", R"(Refused { code: "152002", message: "no message" })"}},
      {R"({"code":0,"data":[{"orderId":"1"},{"orderId":"2","clientOrderId":""}]})",
       {R"(Accepted { order_id: "1", client_id: "a" })", R"(Accepted { order_id: "2", client_id: "" })"}},
      // No result code is no verdict.
      {R"({"msg":"x"})",
       {R"(Unknown { detail: "the venue's answer carried no result code" })",
        R"(Unknown { detail: "the venue's answer carried no result code" })"}},
      {R"({"code":""})",
       {R"(Unknown { detail: "the venue's answer carried no result code" })",
        R"(Unknown { detail: "the venue's answer carried no result code" })"}},
      {R"({"code":"0"})",
       {R"(Unknown { detail: "the venue returned fewer results than orders submitted" })",
        R"(Unknown { detail: "the venue returned fewer results than orders submitted" })"}},
      {R"({"code":"0","data":[{"orderId":""},{"orderId":7}]})",
       {R"(Unknown { detail: "the venue reported success but returned no order id" })",
        R"(Unknown { detail: "the venue reported success but returned no order id" })"}},
      {R"({"code":"0","data":[{"code":"103003","msg":"margin"},{"code":"","orderId":"9"}]})",
       {R"(Refused { code: "103003", message: "margin" })",
        R"(Unknown { detail: "the venue's answer carried no result code" })"}},
      {"  \n<html>", {R"(Unknown { detail: "the venue's edge returned an HTML page rather than JSON" })",
                       R"(Unknown { detail: "the venue's edge returned an HTML page rather than JSON" })"}},
      {R"({"code":"0","data":[)", {R"(Unknown { detail: "unreadable response" })", R"(Unknown { detail: "unreadable response" })"}},
  };
  for (const Case& c : cases) {
    const auto got = read_blofin_batch_answer(c.answer, two);
    // Every answer, even an unreadable one, yields exactly one outcome per rung.
    ASSERT_EQ(got.size(), 2u) << c.answer;
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(debug_order_outcome(got[i]), c.debug[i]) << c.answer;
  }
}

TEST(BlofinAnswers, StopAnswerTable) {
  struct Case {
    std::string answer;
    std::string debug;
  };
  const std::string long_text(200, 'z');
  // data may be a one-entry array or an object, and a code inside data overrides the root code.
  // Success without a tpslId is unknown, and a null code gives no verdict. Unreadable text is
  // trimmed and cut to 120 characters, so 200 z's after two spaces show 120.
  const std::vector<Case> cases = {
      {R"({"code":"0","data":[{"tpslId":"t1","clientOrderId":"c"}]})", R"(Accepted { order_id: "t1", client_id: "c" })"},
      {R"({"code":"0","data":{"tpslId":"t1"}})", R"(Accepted { order_id: "t1", client_id: "" })"},
      {R"({"code":0,"data":{"tpslId":"t1"}})", R"(Accepted { order_id: "t1", client_id: "" })"},
      {R"({"code":"0","data":[]})", R"(Unknown { detail: "the venue reported success but returned no tpslId" })"},
      {R"({"code":"0"})", R"(Unknown { detail: "the venue reported success but returned no tpslId" })"},
      {R"({"code":"0","data":{"code":"102","msg":"m","tpslId":"t"}})", R"(Refused { code: "102", message: "m" })"},
      {R"({"code":"0","data":{"code":"","tpslId":"t"}})", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {R"({"code":"5","msg":"no"})", R"(Refused { code: "5", message: "no" })"},
      {R"({"code":5})", R"(Refused { code: "5", message: "no message" })"},
      {R"({"msg":"?"})", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {R"({"code":null})", R"(Unknown { detail: "the venue's answer carried no result code" })"},
      {"<!doctype html>", R"(Unknown { detail: "The venue's edge returned an HTML page instead of JSON. The request may not have reached the API at all." })"},
      {"  " + long_text, R"(Unknown { detail: "unreadable response: )" + std::string(120, 'z') + R"(" })"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_order_outcome(read_blofin_stop_answer(c.answer)), c.debug) << c.answer;
}

TEST(BlofinAnswers, PendingListingTable) {
  // A canceled row is dropped while a LIVE one is kept. Prices are trimmed, and 0 or unparseable
  // text reads as no price, so a row without any price is dropped and the listing is none. Stop
  // types read as last/last. A missing code prints as ? and a missing msg as no message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"code":"0","data":[]})", "none"},
      {R"({"code":"0","data":[{"tpslId":"1","state":"canceled","slTriggerPrice":"90"},{"tpslId":"2","state":"LIVE","slTriggerPrice":" 91.5 ","size":"3"}]})",
       "order 2 sl 91.500000 tp - size 3.000000 last/last"},
      {R"({"code":"0","data":[{"tpslId":"3","slTriggerPrice":"0","tpTriggerPrice":120}]})",
       "order 3 sl - tp 120.000000 size - last/last"},
      {R"({"code":"0","data":[{"tpslId":"4","slTriggerPrice":"x","tpTriggerPrice":"110"}]})",
       "order 4 sl - tp 110.000000 size - last/last"},
      {R"({"code":"0","data":[{"tpslId":"4","slTriggerPrice":"x"}]})", "none"},
      {R"({"code":"0","data":[{"slTriggerPrice":"1"}]})", "unreadable: a TP/SL row carried no `tpslId`"},
      {R"({"code":"0","data":{}})", "unreadable: the TP/SL listing carried no `data` array"},
      {R"({"code":"7","msg":"nope"})", "unreadable: 7: nope"},
      {R"({"data":[]})", "unreadable: ?: no message"},
      {"<html>", "unreadable: the venue's edge returned an HTML page rather than the API"},
      {"nope", "unreadable: the TP/SL listing was not JSON"},
  };
  for (const auto& [answer, want] : cases) {
    EXPECT_EQ(test::protective_view(read_blofin_pending_stops(answer)), want) << answer;
  }
}

TEST(BlofinAnswers, MaskAndNumbers) {
  // An 11-character key and an empty key give the same fixed mask; a 12-character key, after
  // trimming, shows its first and last four characters around a separator.
  EXPECT_EQ(mask_api_key("abcdefghijk"), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(mask_api_key(" abcdefghijkl "), "abcd\xE2\x80\xA6ijkl");
  EXPECT_EQ(mask_api_key(""), "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  // json_f64 reads numbers and trimmed numeric strings, exponents included; booleans, empty or
  // non-numeric strings and missing keys give nullopt.
  const Json row = Json::parse(R"({"a":" 1.5 ","b":2,"c":"x","d":true,"e":"1e3","f":""})");
  EXPECT_EQ(json_f64(row, "a"), 1.5);
  EXPECT_EQ(json_f64(row, "b"), 2.0);
  EXPECT_EQ(json_f64(row, "c"), std::nullopt);
  EXPECT_EQ(json_f64(row, "d"), std::nullopt);
  EXPECT_EQ(json_f64(row, "e"), 1000.0);
  EXPECT_EQ(json_f64(row, "f"), std::nullopt);
  EXPECT_EQ(json_f64(row, "zz"), std::nullopt);
  // Leading whitespace is skipped before looking for markup.
  EXPECT_TRUE(is_html_answer(" \t\n<p>"));
  EXPECT_FALSE(is_html_answer("  {"));
}

class BlofinClient : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::HttpClientOptions o;
    o.time_limit = std::chrono::milliseconds(400);
    client_ = platform::HttpClient::create(ioc_.get_executor(), o).value();
  }
  boost::asio::io_context ioc_;
  std::shared_ptr<platform::HttpClient> client_;
  test::VenueAccounts venue_;
  // The fourth credential field is what appears as brokerId in batch bodies.
  VenueCredentials keys_{"key-1", "secret-1", "", std::string("brk")};
};

TEST_F(BlofinClient, BatchSendsSevenSignedHeadersAndTheBody) {
  // A reduce-only IOC sell sized in contracts, the unit this client accepts.
  OrderRung r{.symbol = "BTC-USDT", .side = OrderSide::Sell, .price = "65000.0", .size = "10.0",
              .size_unit = "contracts", .client_id = "tp1", .reduce_only = true, .ioc = true};
  auto out = test::run_async(ioc_, blofin_place_batch(client_, venue_.base(), keys_, {r}, 1700000000000));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is_accepted());
  ASSERT_EQ(venue_.count(), 1u);
  const StubRequest q = venue_.requests()[0];
  EXPECT_EQ(q.target, "/api/v1/trade/batch-orders");
  std::vector<std::string> names;
  for (auto& [k, v] : q.headers)
    if (k.starts_with("ACCESS-") || k == "Content-Type" || k == "User-Agent") names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"ACCESS-KEY", "ACCESS-SIGN", "ACCESS-TIMESTAMP", "ACCESS-NONCE",
                                             "ACCESS-PASSPHRASE", "Content-Type", "User-Agent"}));
  // The nonce is now, a dash and the client id; the signature is checked against the recorded
  // request.
  EXPECT_EQ(test::first_value(q, "ACCESS-NONCE"), "1700000000000-tp1");
  EXPECT_EQ(test::first_value(q, "User-Agent").size(), 107u);
  EXPECT_TRUE(q.has("ACCESS-PASSPHRASE"));
  EXPECT_TRUE(test::blofin_request_signed(q, "secret-1"));
  // Side and flags become lowercase strings: ioc turns orderType into ioc, and reduceOnly is the
  // string true. The margin mode is cross and the position side is net.
  EXPECT_EQ(q.body,
            R"([{"instId":"BTC-USDT","marginMode":"cross","positionSide":"net","side":"sell","orderType":"ioc","price":"65000.0","size":"10.0","clientOrderId":"tp1","reduceOnly":"true","brokerId":"brk"}])");
}

TEST_F(BlofinClient, ARungInAnotherUnitBlocksTheLadderAndSendsNothing) {
  // Only symbol and unit are set, so the unit alone decides the block here.
  OrderRung good{.symbol = "BTC-USDT", .size_unit = "contracts"};
  OrderRung btc{.symbol = "BTC-USDT", .size_unit = "BTC"};
  // One BTC-sized rung blocks both rungs, and nothing is sent.
  auto out = test::run_async(ioc_, blofin_place_batch(client_, venue_.base(), keys_, {good, btc}, 1));
  ASSERT_EQ(out.size(), 2u);
  for (auto& o : out)
    EXPECT_EQ(debug_order_outcome(o),
              R"(Blocked { reason: "A rung is sized in BTC but Blofin expects contracts. The ladder was built for another venue." })");
  EXPECT_EQ(venue_.count(), 0u);
}

TEST_F(BlofinClient, ListingSignsItsQueryAndSendsContentType) {
  // Even this GET carries a JSON Content-Type and is signed over the path with its query; its
  // nonce suffix is -tpsl.
  auto read = test::run_async(ioc_, blofin_pending_stops(client_, venue_.base(), keys_, "BTC-USDT", 1700000000000));
  EXPECT_TRUE(read.is_none());
  const StubRequest q = venue_.requests().at(0);
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/api/v1/trade/orders-tpsl-pending?instId=BTC-USDT");
  EXPECT_EQ(test::first_value(q, "Content-Type"), "application/json");
  EXPECT_EQ(test::first_value(q, "ACCESS-NONCE"), "1700000000000-tpsl");
  EXPECT_TRUE(test::blofin_request_signed(q, "secret-1"));
}

TEST_F(BlofinClient, MoveCancelsThenPlacesOneMillisecondLater) {
  // With now = 100 the cancel is stamped 100 with nonce 100-cancel-tpsl, and the new stop is
  // stamped 101 with nonce 101-ar17, so the two requests never share a timestamp. The TP fields
  // appear because a TP price is given.
  auto out = test::run_async(ioc_, blofin_replace_stop(client_, venue_.base(), keys_, "BTC-USDT", true, "3", "99.0",
                                                       std::string("120.0"), "ar17", std::string("t-1"), 100));
  EXPECT_TRUE(out.is_accepted()) << debug_order_outcome(out);
  const auto reqs = venue_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/trade/cancel-tpsl");
  EXPECT_EQ(reqs[0].body, R"([{"instId":"BTC-USDT","tpslId":"t-1"}])");
  EXPECT_EQ(test::first_value(reqs[0], "ACCESS-NONCE"), "100-cancel-tpsl");
  EXPECT_EQ(reqs[1].target, "/api/v1/trade/order-tpsl");
  EXPECT_EQ(test::first_value(reqs[1], "ACCESS-TIMESTAMP"), "101");
  EXPECT_EQ(test::first_value(reqs[1], "ACCESS-NONCE"), "101-ar17");
  EXPECT_EQ(reqs[1].body,
            R"({"instId":"BTC-USDT","marginMode":"cross","positionSide":"net","side":"buy","slTriggerPrice":"99.0","slOrderPrice":"-1","size":"3","reduceOnly":"true","clientOrderId":"ar17","tpTriggerPrice":"120.0","tpOrderPrice":"-1"})");
  for (auto& r : reqs) EXPECT_TRUE(test::blofin_request_signed(r, "secret-1"));
}

TEST_F(BlofinClient, CancelOutcomesDecideThePlacement) {
  struct Case {
    std::string cancel_answer;  // "" : the request is dropped
    std::size_t requests;
    std::string starts;
  };
  // A code-0 cancel goes on to place, and a refused cancel stops with the venue's code and a
  // prefixed message. A dropped request or a codeless answer is unknown and places nothing; the
  // dropped case compares only a prefix, because the transport's detail follows it.
  const std::vector<Case> cases = {
      {R"({"code":"0","data":[{}]})", 2, "Accepted"},  // success without a tpslId goes on
      {R"({"code":"152","msg":"busy"})", 1, R"(Refused { code: "152", message: "cancelling the resting stop first: busy" })"},
      {"", 1, R"(Unknown { detail: "The cancellation of the resting stop got no answer ()"},
      {R"({"msg":"no code"})", 1, R"(Unknown { detail: "The cancellation of the resting stop got no answer (the venue's answer carried no result code). Nothing new was placed, so the old stop may still be live." })"},
  };
  for (const Case& c : cases) {
    test::VenueAccounts venue;
    // Only the cancel endpoint is scripted here.
    venue.script("/api/v1/trade/cancel-tpsl", [&](const StubRequest&) {
      return c.cancel_answer.empty() ? test::dropped_reply() : test::stub_json(200, c.cancel_answer);
    });
    auto out = test::run_async(ioc_, blofin_replace_stop(client_, venue.base(), keys_, "BTC-USDT", false, "1", "99.0",
                                                         std::nullopt, "s1", std::string("t-1"), 5));
    EXPECT_EQ(venue.count(), c.requests) << c.cancel_answer;
    EXPECT_TRUE(debug_order_outcome(out).starts_with(c.starts)) << debug_order_outcome(out);
  }
}

TEST_F(BlofinClient, APlacementThatFailsAfterTheCancelSaysThePositionMayBeBare) {
  // After a successful cancel, both a refusal and an HTML 502 carry the warning prefix; a refusal
  // still keeps the venue's code.
  for (bool refuse : {true, false}) {
    test::VenueAccounts venue;
    venue.script("/api/v1/trade/order-tpsl", [&](const StubRequest&) {
      return refuse ? test::stub_json(200, R"({"code":"102","msg":"bad price"})") : test::html_reply(502);
    });
    auto out = test::run_async(ioc_, blofin_replace_stop(client_, venue.base(), keys_, "BTC-USDT", false, "1", "99.0",
                                                         std::nullopt, "s1", std::string("t-1"), 5));
    EXPECT_EQ(venue.count(), 2u);
    // A refusal reports through refused_if and the HTML page through unknown_if.
    const std::string text = refuse ? out.refused_if()->message : out.unknown_if()->detail;
    EXPECT_TRUE(text.starts_with("The resting stop was cancelled, so the position may have no stop at the venue now: "))
        << text;
    // In the unknown case both sides are empty, so this only checks the refused code.
    EXPECT_EQ(refuse ? out.refused_if()->code : "", refuse ? "102" : "");
  }
  // Without a resting order nothing was cancelled, and the refusal is the venue's own.
  test::VenueAccounts venue;
  venue.script("/api/v1/trade/order-tpsl", [](const StubRequest&) { return test::stub_json(200, R"({"code":"102","msg":"bad"})"); });
  // With no resting id only the placement is sent, still stamped now + 1 = 6, and its refusal
  // message is left unprefixed.
  auto out = test::run_async(ioc_, blofin_replace_stop(client_, venue.base(), keys_, "BTC-USDT", false, "1", "99.0",
                                                       std::nullopt, "s1", std::nullopt, 5));
  EXPECT_EQ(debug_order_outcome(out), R"(Refused { code: "102", message: "bad" })");
  EXPECT_EQ(test::first_value(venue.requests().at(0), "ACCESS-TIMESTAMP"), "6");
}

}  // namespace
}  // namespace qel::account
