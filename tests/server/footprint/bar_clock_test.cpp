/*
 * Checks `bar_clock`, which turns an optional `tf` query and a millisecond clock into a 200 JSON
 * answer: the current bar's open and close in seconds, its length and the current time in whole
 * seconds. An unknown timeframe gives 400 with the parser's error text. The last test drives the
 * coroutine handler, which reads the clock through an injected function.
 */
#include "server/footprint/bar_clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/civil_time.h"
#include "core/timeframe.h"
#include "json/reader.h"

namespace qel::footprint {
namespace {

router::QueryMap q(std::initializer_list<std::pair<const std::string, std::string>> pairs) {
  return router::QueryMap(pairs);
}

TEST(BarClock, Answers) {
  // 2024-02-14 (Wednesday) 10:20:30.900 UTC
  const std::int64_t wed = (civil_to_days(2024, 2, 14) * 86400 + 10 * 3600 + 20 * 60 + 30) * 1000 + 900;
  const std::int64_t wed_s = wed / 1000;
  const std::int64_t monday = civil_to_days(2024, 2, 12) * 86400;
  const std::int64_t feb = civil_to_days(2024, 2, 1) * 86400, mar = civil_to_days(2024, 3, 1) * 86400;
  struct Case {
    router::QueryMap query;
    std::int64_t now_ms;
    std::string body;
  };
  const Case cases[] = {
      {q({}), 1'000'000, R"({"timeframe":"1m","open":960,"close":1020,"bucket_secs":60,"now":1000})"},
      {q({{"tf", "5m"}, {"x", "1"}}), 1'000'999,
       R"({"timeframe":"5m","open":900,"close":1200,"bucket_secs":300,"now":1000})"},
      {q({{"tf", "W"}}), wed,
       fmt::format(R"({{"timeframe":"W","open":{},"close":{},"bucket_secs":604800,"now":{}}})", monday,
                   monday + 604800, wed_s)},
      {q({{"tf", "M"}}), wed,
       fmt::format(R"({{"timeframe":"M","open":{},"close":{},"bucket_secs":{},"now":{}}})", feb, mar, 29 * 86400,
                   wed_s)},
      {q({{"tf", "10s"}}), -5000, R"({"timeframe":"10s","open":0,"close":10,"bucket_secs":10,"now":0})"},
  };
  for (const Case& c : cases) {
    const http::Response r = bar_clock(c.query, c.now_ms);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(BarClock, RefusedTimeframesAnswer400WithTheParsersText) {
  // An empty tf is refused, unlike a missing one.
  for (const std::string tf : {"", "15s", "60m", "5d"}) {
    const http::Response r = bar_clock(q({{"tf", tf}}), 1'000'000);
    EXPECT_EQ(r.status, 400) << tf;
    auto want = parse_timeframe(tf);
    ASSERT_FALSE(want.has_value());
    Json body = Json::object();
    body["error"] = want.error();
    // The error body is exactly `parse_timeframe`'s text.
    EXPECT_EQ(Json::parse(r.body), body) << tf;
  }
}

TEST(BarClock, HandlerReadsTheQueryAndTheInjectedClock) {
  auto handler = bar_clock_handler([] { return std::int64_t{1'000'000}; });
  boost::asio::io_context io;
  http::Request req("GET", "/api/timeframe?tf=1h");
  http::Response got;
  // `io.run()` drives the spawned coroutine to completion before the checks, so `got` is filled by
  // then.
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await handler(req); },
                        boost::asio::detached);
  io.run();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"timeframe":"1h","open":0,"close":3600,"bucket_secs":3600,"now":1000})");
}

}  // namespace
}  // namespace qel::footprint
