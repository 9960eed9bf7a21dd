#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "server/history/basis.h"
#include "server/history/harness.h"

namespace qel::history {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kMinMs = 60'000;
constexpr std::int64_t kNow = 1'767'225'600'000;  // newest kline open at the start

Json J(const char* text) { return *read_json(text); }

TEST(BasisInterval, CoarsestVenueIntervalThatDividesTheTimeframe) {
  struct Case {
    const char* timeframe;
    const char* interval;
  };
  const Case cases[] = {
      {"15m", "15m"}, {"45m", "15m"}, {"9m", "3m"},  {"7m", "1m"},  {"1m", "1m"},   {"4h", "4h"},
      {"3h", "1h"},   {"90m", "30m"}, {"D", "1d"},   {"W", "1d"},   {"M", "1d"},    {"10s", "1m"},
      {"6h", "6h"},   {"12h", "12h"}, {"8h", "8h"},  {"2h", "2h"},  {"bogus", "1m"}, {"", "1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(basis_interval(c.timeframe), c.interval) << c.timeframe;
  EXPECT_EQ(interval_seconds("1d"), 86400);
  EXPECT_EQ(interval_seconds("3m"), 180);
  EXPECT_EQ(interval_seconds("2d"), std::nullopt);
}

TEST(BasisRows, AcceptableKlinesOnly) {
  Json reply = J(R"([
    [1767225600000, "0.0001", "0.0002", "-0.0001", "0.00005", "ignored"],
    ["1767225660000", 0.0001, 0.0002, 0.0001, 0.0001],
    [1767225720000, "x", "0", "0", "0"],
    [1767225780000, "0", "0", "0"],
    [1.5, "0", "0", "0", "0"],
    [1767225840000, "1e999", "0", "0", "0"],
    [1767225900000, " 1", "0", "0", "0"],
    {"t": 1},
    [-1, "1", "1", "1", "1"]
  ])");
  auto rows = basis_rows(reply);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].t, 1767225600);
  EXPECT_DOUBLE_EQ(rows[0].o, 1.0);  // one hundredth of a percent is one basis point
  EXPECT_DOUBLE_EQ(rows[0].h, 2.0);
  EXPECT_DOUBLE_EQ(rows[0].l, -1.0);
  EXPECT_DOUBLE_EQ(rows[0].c, 0.5);
  EXPECT_EQ(rows[1].t, 1767225660);  // a time written as text
  EXPECT_EQ(rows[2].t, -1);          // -1 ms rounds down to -1 s
  EXPECT_TRUE(basis_rows(J(R"({"code":-1})")).empty());
}

// Binance's premium-index klines of one interval: every minute up to a newest open time that
// the test moves, back to an oldest one. Honours "endTime" and the page limit of 1500.
struct KlineVenue {
  std::atomic<std::int64_t> newest{kNow};
  std::int64_t oldest = kNow - 40'000 * kMinMs;
  std::int64_t step = kMinMs;
  std::atomic<bool> fail_older{false};

  test::StubReply reply(const test::StubRequest& r) {
    std::int64_t last = newest;
    if (auto end = test::query_value(r.target, "endTime")) {
      if (fail_older) return test::stub_json(503, "{}");
      const std::int64_t e = std::stoll(*end);
      last = std::min(last, e - ((e % step) + step) % step);
    }
    if (last < oldest) return test::stub_json(200, "[]");
    const std::int64_t count = std::min<std::int64_t>(1500, (last - oldest) / step + 1);
    return test::stub_json(200, test::kline_page(last, static_cast<std::size_t>(count), step, 0.0001));
  }
};

class Basis : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_.on("GET", "/fapi/v1/premiumIndexKlines", [this](const test::StubRequest& r) { return venue_.reply(r); });
    state_ = h_.state(stub_.base());
  }
  Json answer(const char* timeframe = "1m") { return *read_json(h_.run(basis_answer(*state_, timeframe))); }
  std::size_t requests() { return stub_.requests_to("/fapi/v1/premiumIndexKlines").size(); }
  std::vector<std::string> end_times() {
    std::vector<std::string> out;
    for (const auto& r : stub_.requests_to("/fapi/v1/premiumIndexKlines")) {
      out.push_back(test::query_value(r.target, "endTime").value_or("-"));
    }
    return out;
  }
  // Bars one interval apart from the first to the last, every one present.
  static void expect_contiguous(const Json& a, std::int64_t first_s, std::int64_t last_s, std::int64_t step_s) {
    const Json& bars = a["bars"];
    ASSERT_FALSE(bars.empty());
    EXPECT_EQ(bars.front()["t"], first_s);
    EXPECT_EQ(bars.back()["t"], last_s);
    EXPECT_EQ(bars.size(), static_cast<std::size_t>((last_s - first_s) / step_s + 1));
  }

  testing::Harness h_;
  KlineVenue venue_;
  test::VenueStub stub_;
  std::shared_ptr<HistoryState> state_;
};

TEST_F(Basis, PagesBackToTheCapAndAnswersEveryBar) {
  auto a = answer("1m");
  EXPECT_EQ(a["available"], true);
  EXPECT_EQ(a["interval"], "1m");
  EXPECT_EQ(a["interval_secs"], 60);
  EXPECT_EQ(a["source"], "Binance BTCUSDT premium index (mark over index), basis points");
  // The newest page and 13 older pages of 1500: 21000 bars, ascending, one a minute.
  EXPECT_EQ(requests(), 14u);
  expect_contiguous(a, kNow / 1000 - 20'999 * 60, kNow / 1000, 60);
  auto ends = end_times();
  ASSERT_EQ(ends.size(), 14u);
  EXPECT_EQ(ends[0], "-");
  EXPECT_EQ(ends[1], std::to_string(kNow - 1499 * kMinMs - 1));
  EXPECT_EQ(ends[2], std::to_string(kNow - 2999 * kMinMs - 1));
  const auto first = stub_.requests_to("/fapi/v1/premiumIndexKlines")[0].target;
  EXPECT_EQ(first, "/fapi/v1/premiumIndexKlines?symbol=BTCUSDT&interval=1m&limit=1500");
  std::string keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "available interval interval_secs source bars ");
  EXPECT_EQ(a["bars"][0].dump(), R"({"t":1765965660,"o":1.0,"h":2.0,"l":-1.0,"c":1.0})");
}

TEST_F(Basis, AShortOrFailedOlderPageEndsThePaging) {
  venue_.oldest = kNow - (1500 + 1499 + 10) * kMinMs;  // the second older page has 11 rows
  auto a = answer("1m");
  EXPECT_EQ(requests(), 3u);
  expect_contiguous(a, (kNow - (1500 + 1499 + 10) * kMinMs) / 1000, kNow / 1000, 60);

  // A failed older page: the newest rows alone, still available; the empty older rows are kept.
  venue_.oldest = kNow - 40'000 * kMinMs;
  venue_.fail_older = true;
  auto b = answer("4h");
  EXPECT_EQ(b["available"], true);
  EXPECT_EQ(b["interval"], "4h");
  EXPECT_EQ(b["bars"].size(), 1500u);
  EXPECT_EQ(requests(), 5u);
  h_.mono += std::chrono::seconds(60);
  venue_.fail_older = false;
  EXPECT_EQ(answer("4h")["bars"].size(), 1500u);
  EXPECT_EQ(requests(), 6u);
}

TEST_F(Basis, AnswersAreKeptSixtySecondsAndOlderRowsHalfAnHour) {
  answer("15m");
  const std::size_t first = requests();
  ASSERT_GT(first, 1u);
  // 45m shares the 15m answer; within 60 s nothing is asked.
  h_.mono += std::chrono::milliseconds(59'999);
  EXPECT_EQ(answer("45m")["interval"], "15m");
  EXPECT_EQ(requests(), first);
  // At 60 s the newest page is asked again; the older rows are still fresh.
  h_.mono += std::chrono::milliseconds(1);
  answer("15m");
  EXPECT_EQ(requests(), first + 1);
  // At 1799 s after the gathering the older rows stay; at 1800 s they are gathered again.
  h_.mono += std::chrono::seconds(1799 - 60);
  answer("15m");
  EXPECT_EQ(requests(), first + 2);
  h_.mono += std::chrono::seconds(61);
  answer("15m");
  EXPECT_EQ(requests(), first + 3 + (first - 1));
  // A stored time after the present reading counts as fresh.
  h_.mono -= std::chrono::seconds(3600);
  answer("15m");
  EXPECT_EQ(requests(), first + 3 + (first - 1));
}

TEST_F(Basis, AnUnreachableVenueIsAnAnswerToo) {
  stub_.json("GET", "/fapi/v1/premiumIndexKlines", 418, "{}");
  const std::string text = h_.run(basis_answer(*state_, "15m"));
  EXPECT_EQ(text, R"({"available":false,"interval":"15m","reason":"The request to )" + stub_.base() +
                      R"(/fapi/v1/premiumIndexKlines?symbol=BTCUSDT&interval=15m&limit=1500 returned HTTP 418 I'm a teapot."})");
  h_.mono += std::chrono::seconds(59);
  EXPECT_EQ(h_.run(basis_answer(*state_, "15m")), text);  // cached like any answer
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Basis, AnEmptyNewestPageStartsNoPaging) {
  venue_.oldest = kNow + kMinMs;  // no klines at all
  auto a = answer("1m");
  EXPECT_EQ(a["available"], true);
  EXPECT_TRUE(a["bars"].empty());
  EXPECT_EQ(requests(), 1u);
}

TEST_F(Basis, FreshRowsReplaceOlderRowsOfTheSameTime) {
  // Ten rows, whatever is asked; older pages repeat them with another premium.
  stub_.on("GET", "/fapi/v1/premiumIndexKlines", [](const test::StubRequest& r) {
    const bool older = test::query_value(r.target, "endTime").has_value();
    return test::stub_json(200, test::kline_page(kNow, 10, kMinMs, older ? 0.0005 : 0.0001));
  });
  auto a = answer("1m");
  EXPECT_EQ(requests(), 2u);  // ten rows still start one older page
  ASSERT_EQ(a["bars"].size(), 10u);
  for (const auto& bar : a["bars"]) EXPECT_EQ(bar["o"], 0.0001 * 10000.0);
}

// Klines that left the newest page while the older rows were kept must not leave a hole.
TEST_F(Basis, TheHoleBetweenKeptAndFreshRowsIsFilled) {
  venue_.oldest = kNow - 3500 * kMinMs;
  answer("1m");  // newest 1500 + 1500 + 501 older
  ASSERT_EQ(requests(), 3u);
  // 30 minutes later by the venue, 60 s later by our clock: the gap lies inside the last answer.
  venue_.newest = kNow + 30 * kMinMs;
  h_.mono += std::chrono::seconds(60);
  auto a = answer("1m");
  EXPECT_EQ(requests(), 4u);  // the newest page only
  expect_contiguous(a, (kNow - 3500 * kMinMs) / 1000, (kNow + 30 * kMinMs) / 1000, 60);

  // The venue jumps further than the last answer reaches: page back from the newest page.
  venue_.newest = kNow + 1700 * kMinMs;
  h_.mono += std::chrono::seconds(60);
  a = answer("1m");
  auto ends = end_times();
  ASSERT_EQ(ends.size(), 6u);
  EXPECT_EQ(ends[5], std::to_string((kNow + 1700 * kMinMs - 1499 * kMinMs) - 1));
  expect_contiguous(a, (kNow - 3500 * kMinMs) / 1000, (kNow + 1700 * kMinMs) / 1000, 60);

  // The mended rows keep the older rows' time: 1800 s after the first gathering they are renewed.
  h_.mono += std::chrono::seconds(1800 - 120);
  a = answer("1m");
  EXPECT_GT(requests(), 7u);
  EXPECT_EQ(a["bars"].back()["t"], (kNow + 1700 * kMinMs) / 1000);
}

TEST_F(Basis, ABurstOnAnEmptyCacheRefreshesOnce) {
  venue_.oldest = kNow - 100 * kMinMs;
  std::vector<std::string> got;
  h_.drive([&]() -> boost::asio::awaitable<void> { got.push_back(co_await basis_answer(*state_, "1m")); }, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_EQ(requests(), 2u);  // the newest page and one (empty) older page
}

TEST_F(Basis, RouteThroughTheRouter) {
  venue_.oldest = kNow - 10 * 15 * kMinMs;
  auto call = [&](const char* target) { return h_.get_route(state_, target); };
  auto plain = call("/api/basis");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.get("Content-Type"), "application/json");
  EXPECT_THAT(plain.body, StartsWith(R"({"available":true,"interval":"15m","interval_secs":900,)"));
  EXPECT_THAT(stub_.requests()[0].target, HasSubstr("interval=15m"));
  auto week = call("/api/basis?timeframe=W&other=1");
  EXPECT_THAT(week.body, StartsWith(R"({"available":true,"interval":"1d","interval_secs":86400,)"));
  EXPECT_EQ(call("/api/basis?timeframe=%FF").status, 400);
}

}  // namespace
}  // namespace qel::history
