/*
 * Tests the funding-rate history: the Binance and Bybit row readers, the backward walk that asks
 * each venue for pages ending just before the oldest row seen so far, and funding_route, which
 * pairs the latest poll snapshot with that history. HistoryVenue answers the walk with pages of
 * chosen sizes on an 8-hour grid. The fixtures run everything on the Harness clocks, so the
 * half-hour cache can be stepped over by hand. The tests pin when a walk stops, how a failing page
 * drops one venue, how duplicate times merge, and the exact route body.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "server/history/funding_history.h"
#include "server/history/funding_poll.h"
#include "server/history/harness.h"

namespace qel::history {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Newest funding time the stub pages hold; every page counts back from here on the k8h grid.
constexpr std::int64_t kNewest = 1'767'225'600'000;
// One funding step: 8 hours in milliseconds (8 × 3,600,000).
constexpr std::int64_t k8h = 28'800'000;

// Dereferences the parse result unchecked, so each text given here has to be valid JSON.
Json J(const std::string& text) { return *read_json(text); }

// Of the seven entries only the first two survive. A float time such as 1.7e12 is not taken as an
// integer, a null, non-numeric or overflowing ("1e999") rate drops the row, and an array entry is
// not an object. The rate is scaled by 100, so 0.0001 becomes 0.01.
TEST(FundingRows, ReadTimesAndRatesLeniently) {
  auto rows = binance_funding_rows(J(R"([
    {"fundingTime": 1767254400000, "fundingRate": "0.0001"},
    {"fundingTime": "1767225600000", "fundingRate": 0.0001},
    {"fundingTime": 1.7e12, "fundingRate": "0.0001"},
    {"fundingTime": 1767196800000, "fundingRate": null},
    {"fundingTime": 1767196800000, "fundingRate": "x"},
    {"fundingTime": 1767196800000, "fundingRate": "1e999"},
    [1767196800000, "0.0001"]
  ])"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].t, 1767225600000);  // sorted ascending
  EXPECT_DOUBLE_EQ(rows[0].rate_8h_pct, 0.01);
  EXPECT_EQ(rows[1].t, 1767254400000);
  // A top-level object instead of an array yields no rows rather than a failure.
  EXPECT_TRUE(binance_funding_rows(J(R"({"list":[]})")).empty());

  // Bybit rows sit under result.list with times as digit strings; they too come back oldest first,
  // and -0.0002 scales to -0.02.
  auto by = bybit_funding_rows(J(R"({"result":{"list":[
    {"fundingRateTimestamp":"1767254400000","fundingRate":"-0.0002"},
    {"fundingRateTimestamp":"1767225600000","fundingRate":"0.0001"}]}})"));
  ASSERT_EQ(by.size(), 2u);
  EXPECT_EQ(by[0].t, 1767225600000);
  EXPECT_DOUBLE_EQ(by[1].rate_8h_pct, -0.02);
  // A missing result, a missing list, a bare array and a list that is an object all read as no
  // rows.
  for (const char* bad : {R"({"result":{}})", R"({"list":[]})", R"([])", R"({"result":{"list":{}}})"}) {
    EXPECT_TRUE(bybit_funding_rows(J(bad)).empty()) << bad;
  }
}

// Both venues' funding-rate history: pages of the sizes the test lists (the last size repeats),
// each ending just before the page's "endTime"; a page number may fail.
struct HistoryVenue {
  // Rows per reply, in request order: with these sizes the Binance walk goes on after 1000 and 500
  // rows and stops after 499, and Bybit goes on after 200 and stops after 199.
  std::vector<std::size_t> binance_pages{1000, 500, 499};
  std::vector<std::size_t> bybit_pages{200, 200, 199};
  int bybit_fails_at = 0;  // 1-based page; 0: never

  // Newest grid time at or before the request's endTime, or kNewest for the first request, which
  // sends none.
  static std::int64_t last_at_or_before(std::optional<std::string> end) {
    if (!end) return kNewest;
    const std::int64_t e = std::stoll(*end);
    // Example: endTime kNewest − 999·k8h − 1 gives (999·k8h + 1 + k8h − 1) / k8h = 1000 steps, so
    // the next page starts at kNewest − 1000·k8h, just below the first page's oldest row.
    const std::int64_t back = ((kNewest - e) + k8h - 1) / k8h;  // whole steps back, rounded up
    return kNewest - back * k8h;
  }
  void serve(test::VenueStub& stub) {
    // The counter is held by shared_ptr so every copy of the handler counts the same requests.
    stub.on("GET", "/fapi/v1/fundingRate", [this, n = std::make_shared<std::atomic<int>>(0)](const test::StubRequest& r) {
      // Past the end of the list the last size repeats.
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>((*n)++), binance_pages.size() - 1);
      return test::stub_json(200, test::binance_funding_page(last_at_or_before(test::query_value(r.target, "endTime")),
                                                             binance_pages[i]));
    });
    stub.on("GET", "/v5/market/funding/history",
            [this, n = std::make_shared<std::atomic<int>>(0)](const test::StubRequest& r) {
              // Page numbers start at 1, so bybit_fails_at 0 never matches.
              const int page = ++*n;
              if (page == bybit_fails_at) return test::stub_json(500, "{}");
              const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(page - 1), bybit_pages.size() - 1);
              return test::stub_json(200, test::bybit_funding_page(
                                              last_at_or_before(test::query_value(r.target, "endTime")), bybit_pages[i]));
            });
  }
};

class FundingHistory : public ::testing::Test {
 protected:
  // The state reads wall and monotonic time from the Harness, so tests move the cache's clock by
  // hand.
  void SetUp() override { state_ = h_.state(stub_.base()); }
  Json fetch() { return J(h_.run(fetch_funding_history(*h_.client, state_->venues))); }
  std::vector<std::string> end_times(const char* path) {
    std::vector<std::string> out;
    // "-" marks a request sent without endTime, as the first request of each walk is.
    for (const auto& r : stub_.requests_to(path)) out.push_back(test::query_value(r.target, "endTime").value_or("-"));
    return out;
  }

  testing::Harness h_;
  test::VenueStub stub_;
  HistoryVenue venue_;
  std::shared_ptr<HistoryState> state_;
};

TEST_F(FundingHistory, WalksPageByPageUntilAShortPage) {
  venue_.serve(stub_);
  auto h = fetch();
  // Binance goes on at 1000 and at 500 rows, stops after 499; Bybit goes on at 200, stops after 199.
  const auto bn = end_times("/fapi/v1/fundingRate");
  // Three Binance requests: 1000 + 500 + 499 rows, after which the short page ends the walk.
  ASSERT_EQ(bn.size(), 3u);
  EXPECT_EQ(bn[0], "-");
  // Each later endTime is one millisecond before the previous page's oldest row: the first page
  // holds kNewest down to kNewest − 999·k8h, the second 500 rows down to kNewest − 1499·k8h.
  EXPECT_EQ(bn[1], std::to_string(kNewest - 999 * k8h - 1));
  EXPECT_EQ(bn[2], std::to_string(kNewest - 1499 * k8h - 1));
  EXPECT_EQ(stub_.requests_to("/fapi/v1/fundingRate")[0].target, "/fapi/v1/fundingRate?symbol=BTCUSDT&limit=1000");
  // Bybit follows the same rule with 200-row pages, so its second request ends just before kNewest
  // − 199·k8h.
  EXPECT_EQ(stub_.requests_to("/v5/market/funding/history")[1].target,
            "/v5/market/funding/history?category=linear&symbol=BTCUSDT&limit=200&endTime=" +
                std::to_string(kNewest - 199 * k8h - 1));
  EXPECT_EQ(end_times("/v5/market/funding/history").size(), 3u);
  // 1000 + 500 + 499 = 1999 Binance rows and 200 + 200 + 199 = 599 Bybit rows, none lost or
  // repeated across pages.
  ASSERT_EQ(h["binance"].size(), 1999u);
  EXPECT_EQ(h["bybit"].size(), 599u);
  EXPECT_EQ(h["errors"], Json::array());
  EXPECT_EQ(h["binance"].back().dump(), R"({"t":1767225600000,"rate_8h_pct":0.01})");
  EXPECT_LT(h["bybit"][0]["t"].get<std::int64_t>(), h["bybit"][1]["t"].get<std::int64_t>());
}

// Every page is full here, so only the page caps stop the walks: 24 Binance requests of 1000 rows
// and 72 Bybit requests of 200 rows.
TEST_F(FundingHistory, FullPagesStopAtThePageCaps) {
  venue_.binance_pages = {1000};
  venue_.bybit_pages = {200};
  venue_.serve(stub_);
  auto h = fetch();
  EXPECT_EQ(stub_.requests_to("/fapi/v1/fundingRate").size(), 24u);
  EXPECT_EQ(stub_.requests_to("/v5/market/funding/history").size(), 72u);
  EXPECT_EQ(h["binance"].size(), 24'000u);
  EXPECT_EQ(h["bybit"].size(), 14'400u);
}

// Bybit's third page fails after two good ones. The 400 rows already fetched are dropped with it,
// one error text names the URL and status, and Binance's 1999 rows are untouched.
TEST_F(FundingHistory, AFailedPageDropsThatVenueOnly) {
  venue_.bybit_fails_at = 3;
  venue_.serve(stub_);
  auto h = fetch();
  EXPECT_EQ(h["bybit"], Json::array());
  ASSERT_EQ(h["errors"].size(), 1u);
  EXPECT_THAT(h["errors"][0].get<std::string>(),
              StartsWith("The request to " + stub_.base() + "/v5/market/funding/history?"));
  EXPECT_THAT(h["errors"][0].get<std::string>(), HasSubstr("returned HTTP 500 Internal Server Error."));
  EXPECT_EQ(h["binance"].size(), 1999u);
}

TEST_F(FundingHistory, OverlappingPagesKeepTheFirstFetchedRow) {
  // The second page repeats the first page's oldest time with another rate.
  int page = 0;
  stub_.on("GET", "/fapi/v1/fundingRate", [&](const test::StubRequest&) {
    ++page;
    if (page == 1) return test::stub_json(200, test::binance_funding_page(kNewest, 500, 0.0001));
    return test::stub_json(200, test::binance_funding_page(kNewest - 499 * k8h, 2, 0.0009));
  });
  // A reply with no list counts as an empty page, not a failure.
  stub_.json("GET", "/v5/market/funding/history", 200, R"({"retCode":0})");  // no list: no rows, no error
  auto h = fetch();
  // 500 + 2 rows less the one repeated time gives 501; index 0 is the older row only the second
  // page holds.
  ASSERT_EQ(h["binance"].size(), 501u);
  EXPECT_EQ(h["binance"][0]["rate_8h_pct"], 0.0009 * 100);
  EXPECT_EQ(h["binance"][1]["rate_8h_pct"], 0.0001 * 100);  // the first page's row at that time
  EXPECT_EQ(h["bybit"], Json::array());
  EXPECT_EQ(h["errors"], Json::array());
}

class FundingRoute : public FundingHistory {
 protected:
  Json route() { return J(h_.run(funding_route(*state_))); }
  std::size_t venue_requests() { return stub_.count(); }
};

// Nothing is served and no snapshot exists: both walks fail with 404, so the body has available
// false, null age and current, empty rows and one error per venue.
TEST_F(FundingRoute, BeforeTheFirstPollAndWithBothVenuesDown) {
  const std::string text = h_.run(funding_route(*state_));
  const std::string b = stub_.base();
  EXPECT_EQ(text, std::string(R"({"available":false,"measured":false,"unit":")") + std::string(kFundingUnit) +
                      R"(","age_ms":null,"current":null,"history":{"binance":[],"bybit":[],"errors":[)"
                      R"("The request to )" + b + R"(/fapi/v1/fundingRate?symbol=BTCUSDT&limit=1000 returned HTTP 404 Not Found.",)"
                      R"("The request to )" + b + R"(/v5/market/funding/history?category=linear&symbol=BTCUSDT&limit=200 returned HTTP 404 Not Found."]}})");
  // Pins the length of the unit text the body embeds.
  EXPECT_EQ(kFundingUnit.size(), 167u);
  // The failure is kept like any history.
  h_.mono += std::chrono::seconds(1799);
  // 1799 s later the failed history is still the cached one: no new request, two in total.
  EXPECT_EQ(h_.run(funding_route(*state_)), text);
  EXPECT_EQ(venue_requests(), 2u);
}

// A snapshot taken 1000 ms before wall time gives age_ms 1000; current is the snapshot's own
// funding line.
TEST_F(FundingRoute, CurrentPollAndItsAge) {
  venue_.serve(stub_);
  FundingSnapshot s;
  s.at_ms = h_.wall_ms - 1000;
  s.venues = {make_venue_row("okx", 0.0001, 8, std::nullopt, std::nullopt, std::nullopt, std::nullopt)};
  s.failed = {"The bybit reply changed shape."};
  fill_funding_averages(s);
  *state_->funding_latest->lock() = s;
  auto a = route();
  EXPECT_EQ(a["available"], true);
  EXPECT_EQ(a["age_ms"], 1000);
  EXPECT_EQ(a["current"].dump(), funding_line(s));
  std::string keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "available measured unit age_ms current history ");

  // A poll time after now (the clock was set back) gives a negative age.
  state_->funding_latest->lock()->value().at_ms = h_.wall_ms + 5;
  EXPECT_EQ(route()["age_ms"], -5);
  // Saturation at the limits.
  state_->funding_latest->lock()->value().at_ms = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(route()["age_ms"], std::numeric_limits<std::int64_t>::max());
  // A broken holder: no current record.
  state_->funding_latest->mark_broken();
  a = route();
  EXPECT_EQ(a["available"], false);
  EXPECT_TRUE(a["current"].is_null());
  EXPECT_TRUE(a["age_ms"].is_null());
}

// Pages of 3 and 2 rows end each walk at once, so one walk costs one request per venue.
TEST_F(FundingRoute, HistoryIsKeptHalfAnHour) {
  venue_.binance_pages = {3};
  venue_.bybit_pages = {2};
  venue_.serve(stub_);
  route();
  EXPECT_EQ(venue_requests(), 2u);
  // At 1799 s the history is still fresh; at exactly 1800 s it is fetched again.
  h_.mono += std::chrono::seconds(1799);
  route();
  EXPECT_EQ(venue_requests(), 2u);
  h_.mono += std::chrono::seconds(1);
  route();
  EXPECT_EQ(venue_requests(), 4u);
  h_.mono -= std::chrono::seconds(7200);  // filled "after" now: fresh
  route();
  EXPECT_EQ(venue_requests(), 4u);
}

// Three route calls start together on an empty cache; they share a single walk and return
// identical bodies.
TEST_F(FundingRoute, ABurstOnAnEmptyCacheRefreshesOnce) {
  venue_.serve(stub_);
  std::vector<std::string> got;
  h_.drive([&]() -> boost::asio::awaitable<void> { got.push_back(co_await funding_route(*state_)); }, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(venue_requests(), 6u);  // one walk each: three Binance pages, three Bybit pages
}

// The router serves /api/funding as JSON and ignores any query, even one with a malformed percent
// escape.
TEST_F(FundingRoute, ThroughTheRouterAQueryChangesNothing) {
  venue_.binance_pages = {3};
  venue_.bybit_pages = {2};
  venue_.serve(stub_);
  auto call = [&](const char* target) { return h_.get_route(state_, target); };
  auto plain = call("/api/funding");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.get("Content-Type"), "application/json");
  auto queried = call("/api/funding?x=1&timeframe=%FF");
  EXPECT_EQ(queried.status, 200);
  EXPECT_EQ(queried.body, plain.body);
  EXPECT_THAT(plain.body, StartsWith(R"({"available":false,"measured":false,)"));
}

}  // namespace
}  // namespace qel::history
