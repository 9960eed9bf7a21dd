/*
 * Tests the venue readers. json_f64 and json_int turn JSON numbers or numeric text into values.
 * Each read_* function turns one venue's reply into a VenueFunding row with its rate scaled to 8
 * hours. get_json and hyperliquid_request fetch those replies and phrase failures as readable
 * texts. expect_row checks every field of a row, including the APR that follows from the 8-hour
 * rate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "server/history/harness.h"
#include "server/history/venues.h"

namespace qel::history {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

Json J(const char* text) { return *read_json(text); }

// Numbers and whole-string decimal texts are read, with optional sign, leading or trailing point
// and exponent. Surrounding spaces, inf or nan words, overflow, hex, commas and non-scalar values
// give nothing.
TEST(JsonNumbers, FloatsFromNumbersAndDecimalTexts) {
  struct Case {
    const char* json;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0.0001", 0.0001},    {"\"0.00010000\"", 0.0001}, {"12", 12.0},        {"\"1.\"", 1.0},
      {"\".5\"", 0.5},       {"\"+2\"", 2.0},            {"\"-3e2\"", -300.0}, {"\"1E-3\"", 0.001},
      {"\"\"", {}},          {"\".\"", {}},              {"\"+\"", {}},        {"\" 1\"", {}},
      {"\"1 \"", {}},        {"\"inf\"", {}},            {"\"nan\"", {}},      {"\"Infinity\"", {}},
      {"\"1e999\"", {}},     {"\"-1e999\"", {}},              {"\"0x10\"", {}},     {"\"1e\"", {}},
      {"\"1,5\"", {}},       {"null", {}},               {"true", {}},         {"[1]", {}},
      {"{\"a\":1}", {}},     {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json v = J(c.json);
    EXPECT_EQ(json_f64(&v), c.want);
  }
  // A null pointer, as for an absent field, gives nothing.
  EXPECT_EQ(json_f64(nullptr), std::nullopt);
}

// Only integer JSON numbers and signed digit texts within int64 are taken. 1.7e12 and 1.0 are
// refused although their values are whole, and INT64_MAX + 1 is out of range.
TEST(JsonNumbers, IntegersFromIntegerNumbersAndDigitTexts) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1767225600000", 1767225600000},     {"\"1767225600000\"", 1767225600000},
      {"-5", -5},                           {"\"-5\"", -5},
      {"\"+7\"", 7},                        {"1.7e12", {}},
      {"1.0", {}},                          {"\"1.0\"", {}},
      {"\"\"", {}},                         {"\"-\"", {}},
      {"\"+-1\"", {}},                      {"\"12a\"", {}},
      {"9223372036854775807", INT64_MAX},   {"9223372036854775808", {}},
      {"\"9223372036854775808\"", {}},      {"\"-9223372036854775808\"", INT64_MIN},
      {"null", {}},                         {"[]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Json v = J(c.json);
    EXPECT_EQ(json_int(&v), c.want);
  }
}

struct RowWant {
  double rate, interval_hours, rate_8h_pct;
  std::optional<std::int64_t> next_ms;
  std::optional<double> basis_bps, oi_btc;
};

// Basis comes from a price ratio, so it is compared within 1e-9 rather than exactly.
void expect_row(const std::optional<VenueFunding>& row, const char* venue, const RowWant& w) {
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->venue, venue);
  EXPECT_DOUBLE_EQ(row->rate, w.rate);
  EXPECT_EQ(row->interval_hours, w.interval_hours);
  EXPECT_DOUBLE_EQ(row->rate_8h_pct, w.rate_8h_pct);
  // Every reader's APR is 3 × rate_8h_pct × 365.
  EXPECT_DOUBLE_EQ(row->apr_pct, (3 * row->rate_8h_pct) * 365);
  EXPECT_EQ(row->next_ms, w.next_ms);
  EXPECT_EQ(row->basis_bps.has_value(), w.basis_bps.has_value());
  if (row->basis_bps && w.basis_bps) {
    EXPECT_NEAR(*row->basis_bps, *w.basis_bps, 1e-9);
  }
  EXPECT_EQ(row->oi_btc, w.oi_btc);
}

TEST(VenueReaders, BinanceTakesMarkIndexAndTheSeparateOpenInterest) {
  Json p = J(R"({"lastFundingRate":"0.00010000","nextFundingTime":1767225600000,"markPrice":"60060","indexPrice":"60000"})");
  Json oi = J(R"({"openInterest":"81234.5"})");
  // (60060 − 60000) / 60000 × 10000 = 10 bps. Open interest comes only from the second reply, and
  // a null pointer leaves it empty.
  expect_row(read_binance_premium(p, &oi), "binance", {0.0001, 8, 0.01, 1767225600000, 10.0, 81234.5});
  expect_row(read_binance_premium(p, nullptr), "binance", {0.0001, 8, 0.01, 1767225600000, 10.0, {}});
  // Without a mark price there is no basis, and a nextFundingTime of 0 gives no next_ms.
  Json no_mark = J(R"({"lastFundingRate":0.0001,"nextFundingTime":0,"indexPrice":"60000"})");
  expect_row(read_binance_premium(no_mark, nullptr), "binance", {0.0001, 8, 0.01, {}, {}, {}});
  // A zero index price gives no basis instead of a division by zero; a negative next time is
  // dropped as well.
  Json zero_index = J(R"({"lastFundingRate":0.0001,"nextFundingTime":"-5","markPrice":1,"indexPrice":0})");
  expect_row(read_binance_premium(zero_index, nullptr), "binance", {0.0001, 8, 0.01, {}, {}, {}});
  // A missing, null or unreadable rate, or a reply that is not an object, gives no row.
  for (const char* bad : {R"({"lastFundingRate":null})", R"({"markPrice":"1"})", "[]", R"({"lastFundingRate":"x"})"}) {
    EXPECT_FALSE(read_binance_premium(J(bad), &oi).has_value()) << bad;
  }
}

TEST(VenueReaders, BybitIntervalFromTheReplyElseEight) {
  auto ticker = [](const char* interval) {
    return J((std::string(R"({"result":{"list":[{"fundingRate":"0.0001","nextFundingTime":"1767225600000",)") +
              R"("markPrice":"100.5","indexPrice":"100","openInterest":"5.5")" + interval + "}]}}")
                 .c_str());
  };
  // A 4-hour interval gives 0.0001 × (8 / 4) × 100 = 0.02; basis (100.5 − 100) / 100 × 10000 = 50
  // bps.
  expect_row(read_bybit_ticker(ticker(R"(,"fundingIntervalHour":"4")")), "bybit",
             {0.0001, 4, (0.0001 * 2) * 100, 1767225600000, 50.0, 5.5});
  // A missing, null or unreadable interval falls back to 8 hours.
  for (const char* other : {"", R"(,"fundingIntervalHour":null)", R"(,"fundingIntervalHour":"x")"}) {
    expect_row(read_bybit_ticker(ticker(other)), "bybit", {0.0001, 8, 0.01, 1767225600000, 50.0, 5.5});
  }
  // A zero interval read from the reply scales by 100 only.
  expect_row(read_bybit_ticker(ticker(R"(,"fundingIntervalHour":0)")), "bybit",
             {0.0001, 0, 0.01, 1767225600000, 50.0, 5.5});
  // An empty list, a result that is not an object, a non-object entry or an empty rate text each
  // give no row.
  for (const char* bad : {R"({"result":{"list":[]}})", R"({"result":[]})", R"({"result":{"list":[1]}})",
                          R"({"result":{"list":[{"fundingRate":""}]}})"}) {
    EXPECT_FALSE(read_bybit_ticker(J(bad)).has_value()) << bad;
  }
}

TEST(VenueReaders, OkxAndBitgetTakeTheirFirstDataElement) {
  Json okx = J(R"({"data":[{"fundingRate":"0.0002","fundingTime":"1767225600000"}]})");
  Json okx_oi = J(R"({"data":[{"oiCcy":"1234.5"}]})");
  Json empty_oi = J(R"({"data":[]})");
  // OKX has a fixed 8-hour interval and takes oiCcy from the first entry of the second reply; an
  // empty list leaves oi_btc unset.
  expect_row(read_okx_funding(okx, &okx_oi), "okx", {0.0002, 8, 0.02, 1767225600000, {}, 1234.5});
  expect_row(read_okx_funding(okx, &empty_oi), "okx", {0.0002, 8, 0.02, 1767225600000, {}, {}});
  EXPECT_FALSE(read_okx_funding(J(R"({"data":[]})"), &okx_oi).has_value());

  // Bitget reads its interval in hours, so 1 hour gives −0.0001 × 8 × 100. "1.7e12" is not an
  // integer, so next_ms is empty.
  Json bitget = J(R"({"data":[{"fundingRate":"-0.0001","fundingRateInterval":"1","nextUpdate":"1.7e12"}]})");
  Json bitget_oi = J(R"({"data":{"openInterestList":[{"size":"321"}]}})");
  expect_row(read_bitget_funding(bitget, &bitget_oi), "bitget", {-0.0001, 1, (8 * -0.0001) * 100, {}, {}, 321.0});
  Json no_interval = J(R"({"data":[{"fundingRate":"0.0001","nextUpdate":1767225600000}]})");
  // Without fundingRateInterval the interval is 8 hours.
  expect_row(read_bitget_funding(no_interval, &empty_oi), "bitget", {0.0001, 8, 0.01, 1767225600000, {}, {}});
  EXPECT_FALSE(read_bitget_funding(J(R"({"data":{}})"), nullptr).has_value());
}

// The first universe entry named exactly "BTC" is at index 3, past a bare number and a misspelled
// key. The context at index 3 is read: 0.0000125 × 8 × 100, and (60030 − 60000) / 60000 × 10000 =
// 5 bps.
TEST(VenueReaders, HyperliquidUsesTheContextAtBtcsPosition) {
  Json ok = J(R"([{"universe":[{"name":"ETH"},7,{"nome":"BTC"},{"name":"BTC"}]},)"
              R"([{"funding":"9"},{},{},{"funding":"0.0000125","markPx":"60030","oraclePx":"60000","openInterest":"900"}]])");
  expect_row(read_hyperliquid_ctx(ok), "hyperliquid", {0.0000125, 1, (8 * 0.0000125) * 100, {}, 5.0, 900.0});
  // Lower-case names, a short or missing context list and an error object give no row. When the
  // first BTC entry's context has a null rate, the later BTC entry is not tried.
  for (const char* bad : {
           R"([{"universe":[{"name":"ETH"},{"name":"BTC"}]},[{"funding":"1"}]])",  // context list too short
           R"([{"universe":[{"name":"btc"}]},[{"funding":"1"}]])",
           R"([{"universe":[]},[]])",
           R"([{"universe":[{"name":"BTC"}]}])",
           R"({"error":"rate limited"})",
           R"([{"universe":[{"name":"BTC"},{"name":"BTC"}]},[{"funding":null},{"funding":"1"}]])",
       }) {
    EXPECT_FALSE(read_hyperliquid_ctx(J(bad)).has_value()) << bad;
  }
}

TEST(GetJson, FailureTextsNameTheUrlAndTheCause) {
  // A 2-second limit lets the 8-second /slow reply time out quickly.
  testing::Harness h(std::chrono::milliseconds(2000));
  test::VenueStub stub;
  stub.json("GET", "/ok", 200, R"({"a":[1,"2"]})");
  stub.json("GET", "/missing", 404, R"({"not":"read"})");
  stub.json("GET", "/busy", 429, "{}");
  stub.json("GET", "/odd", 599, "{}");
  stub.on("GET", "/html", [](const test::StubRequest&) { return test::html_reply(200); });
  stub.on("GET", "/slow", [](const test::StubRequest&) { return test::slow_json(std::chrono::milliseconds(8000), "{}"); });
  stub.on("GET", "/drop", [](const test::StubRequest&) { return test::dropped_reply(); });
  auto get = [&](const std::string& url) { return h.run(get_json(*h.client, url)); };

  // The query string is passed through unchanged and the body parsed as JSON.
  auto ok = get(stub.base() + "/ok?x=1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], "2");
  const std::string b = stub.base();
  EXPECT_EQ(get(b + "/missing").error(), "The request to " + b + "/missing returned HTTP 404 Not Found.");
  EXPECT_EQ(get(b + "/busy").error(), "The request to " + b + "/busy returned HTTP 429 Too Many Requests.");
  // A status without a standard phrase is shown as "<unknown status code>".
  EXPECT_EQ(get(b + "/odd").error(), "The request to " + b + "/odd returned HTTP 599 <unknown status code>.");
  // A 200 reply whose body is not JSON fails as unreadable, naming the URL.
  EXPECT_THAT(get(b + "/html").error(), StartsWith("The reply from " + b + "/html could not be read ("));
  // A time-out and a dropped connection share the "failed (…)" form with the cause in brackets.
  for (const char* path : {"/slow", "/drop"}) {
    auto e = get(b + path).error();
    EXPECT_THAT(e, StartsWith("The request to " + b + path + " failed ("));
    EXPECT_THAT(e, ::testing::EndsWith(")."));
  }
  // A closed local port gives a refused connection, reported the same way.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
  EXPECT_THAT(get(refused).error(), StartsWith("The request to " + refused + " failed ("));
  // A GET carries no body and no extra headers.
  auto logged = stub.requests_to("/ok");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "/ok?x=1");
  EXPECT_EQ(logged[0].body, "");
  EXPECT_FALSE(logged[0].has("Content-Type"));
}

// A 500 reply with a JSON body still yields the body; rejecting it is left to
// read_hyperliquid_ctx.
TEST(GetJson, HyperliquidPostIgnoresTheStatus) {
  testing::Harness h;
  test::VenueStub stub;
  stub.json("POST", "/info", 500, R"({"error":"internal"})");
  auto reply = h.run(hyperliquid_request(*h.client, stub.base()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(read_hyperliquid_ctx(*reply).has_value());
  auto logged = stub.requests_to("/info");
  ASSERT_EQ(logged.size(), 1u);
  // The POST body asks for metaAndAssetCtxs, with exactly one JSON Content-Type header.
  EXPECT_EQ(logged[0].body, R"({"type":"metaAndAssetCtxs"})");
  EXPECT_EQ(logged[0].values("Content-Type"), std::vector<std::string>{"application/json"});

  // An HTML body fails as unreadable, and a refused connection as a failed request, with texts
  // that name Hyperliquid rather than a URL.
  stub.on("POST", "/info", [](const test::StubRequest&) { return test::html_reply(502); });
  EXPECT_THAT(h.run(hyperliquid_request(*h.client, stub.base())).error(),
              StartsWith("The Hyperliquid reply could not be read ("));
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_THAT(h.run(hyperliquid_request(*h.client, refused)).error(), StartsWith("The Hyperliquid request failed ("));
}

}  // namespace
}  // namespace qel::history
