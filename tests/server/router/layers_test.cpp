/*
 * Tests two response layers. The first logs requests that take two seconds or more, along with how
 * many were in flight when they began. The second forces no-cache on HTML answers. The
 * slow-request tests capture log output in a string stream and replace the clock with now_, which
 * the wrapped handler advances by the time a request is meant to take.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "server/log/log.h"
#include "server/router/layers.h"
#include "server/router/run_async.h"

namespace qel::router {
namespace {

using namespace std::chrono_literals;
using testing_support::run_async;
using ::testing::HasSubstr;

using Clock = std::chrono::steady_clock;

class SlowRequest : public ::testing::Test {
 protected:
  // Logging goes to out_ so each case can read the emitted line. TearDown installs logging again
  // without the stream, so nothing writes to it once the fixture is gone.
  void SetUp() override {
    log::install_logging(log::settings_from(std::nullopt, "1"),
                         std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  void TearDown() override { log::install_logging(log::settings_from(std::nullopt, "1"), nullptr); }

  // A layer over a fake clock that the handler moves on by `took`.
  http::Handler layered(Clock::duration took, int status = 200) {
    // Each call builds a fresh layer over the same now_ and in_flight_, so the clock keeps growing
    // across calls.
    Layer layer = slow_request_layer({[this] { return now_; }, &in_flight_});
    return with_layer(layer, [this, took, status](http::Request&) -> boost::asio::awaitable<http::Response> {
      now_ += took;
      co_return http::Response::text(status, "x");
    });
  }

  std::ostringstream out_;
  Clock::time_point now_{};
  std::atomic<std::uint64_t> in_flight_{0};
};

// The threshold is 2000 ms inclusive, so one nanosecond under two seconds logs nothing. ms is
// truncated, so 65432 ms plus 999999 ns logs 65432. An empty query logs as query=, an empty target
// logs as path=/, and in_flight_at_start counts the request itself.
TEST_F(SlowRequest, TwoWholeSecondsAreLoggedWithTheirFieldsAndLessIsNot) {
  struct Case {
    const char* target;
    Clock::duration took;
    int status;
    const char* line;  // expected tail of the event, or "" for none
  };
  const Case cases[] = {
      {"/api/x", 1999ms, 200, ""},
      {"/api/x", 1999999999ns, 200, ""},
      {"/api/x?a=1&b", 2000ms, 200, "slow request path=/api/x query=a=1&b ms=2000 in_flight_at_start=1 status=200\n"},
      {"/api/y", 2000ms, 503, "slow request path=/api/y query= ms=2000 in_flight_at_start=1 status=503\n"},
      {"/api/z?", 65432ms + 999999ns, 404, "slow request path=/api/z query= ms=65432 in_flight_at_start=1 status=404\n"},
      {"", 3s, 200, "slow request path=/ query= ms=3000 in_flight_at_start=1 status=200\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Cleared for each case, because the stream belongs to the fixture.
    out_.str("");
    http::Request req("GET", c.target);
    const http::Response resp = run_async(layered(c.took, c.status)(req));
    EXPECT_EQ(resp.status, c.status);
    if (std::string(c.line).empty()) {
      EXPECT_EQ(out_.str(), "");
    } else {
      EXPECT_THAT(out_.str(), HasSubstr(" WARN "));
      EXPECT_TRUE(out_.str().ends_with(c.line)) << out_.str();
    }
  }
}

// The far-future timer holds both handlers until it is cancelled. poll runs each handler to that
// wait, so the first sees 1 in flight and the second sees 2. redirect_error turns the cancel into
// an error code. Both requests start at clock 0 and each adds 2 s when it wakes, so /a logs 2000
// ms and /b logs 4000 ms.
TEST_F(SlowRequest, InFlightCountsRequestsInsideTheLayer) {
  boost::asio::io_context ctx;
  boost::asio::steady_timer gate(ctx, Clock::time_point::max());
  std::vector<std::uint64_t> seen;
  Layer layer = slow_request_layer({[this] { return now_; }, &in_flight_});
  http::Handler waits = with_layer(layer, [&](http::Request&) -> boost::asio::awaitable<http::Response> {
    seen.push_back(in_flight_.load());
    boost::system::error_code ec;
    co_await gate.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    now_ += 2s;
    co_return http::Response::empty(200);
  });
  http::Request a("GET", "/a"), b("GET", "/b");
  boost::asio::co_spawn(ctx, waits(a), boost::asio::detached);
  boost::asio::co_spawn(ctx, waits(b), boost::asio::detached);
  ctx.poll();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  gate.cancel();
  ctx.run();
  EXPECT_EQ(in_flight_.load(), 0u);
  EXPECT_THAT(out_.str(), HasSubstr("path=/a query= ms=2000 in_flight_at_start=1 "));
  EXPECT_THAT(out_.str(), HasSubstr("path=/b query= ms=4000 in_flight_at_start=2 "));

  // Once both have finished, a new request starts at 1 again.
  out_.str("");
  http::Request c("GET", "/c");
  run_async(layered(2s)(c));
  EXPECT_THAT(out_.str(), HasSubstr("in_flight_at_start=1 "));
}

// Destroying the io_context destroys the suspended coroutine without a response. in_flight_ must
// still drop to 0, and no slow line may be logged.
TEST_F(SlowRequest, AnAbandonedRequestIsCountedOut) {
  {
    boost::asio::io_context ctx;
    auto timer = std::make_shared<boost::asio::steady_timer>(ctx, Clock::time_point::max());
    Layer layer = slow_request_layer({[this] { return now_; }, &in_flight_});
    http::Handler never = with_layer(layer, [timer](http::Request&) -> boost::asio::awaitable<http::Response> {
      co_await timer->async_wait(boost::asio::use_awaitable);
      co_return http::Response::empty(200);
    });
    http::Request req("GET", "/gone");
    boost::asio::co_spawn(ctx, never(req), boost::asio::detached);
    ctx.poll();
    EXPECT_EQ(in_flight_.load(), 1u);
    // The client goes away: its task is dropped without a response.
  }
  EXPECT_EQ(in_flight_.load(), 0u);
  EXPECT_EQ(out_.str(), "");
}

// Only the first content-type value decides. It must be exactly text/html, case-sensitive, with no
// leading space, optionally followed by ; or ;\t and parameters. For HTML, every Cache-Control
// value, under any case of the header name, is replaced by one no-cache value. Otherwise both
// values are kept.
TEST(HtmlNoCache, OnlyHtmlAnswersGetTheHeader) {
  struct Case {
    std::vector<const char*> types;  // content-type values in order
    bool no_cache;
  };
  const Case cases[] = {
      {{"text/html"}, true},
      {{"text/html; charset=utf-8"}, true},
      {{"text/html;\tcharset=utf-8"}, true},
      {{"text/html", "application/json"}, true},
      {{"application/json", "text/html"}, false},
      {{"TEXT/HTML"}, false},
      {{"Text/html"}, false},
      {{" text/html"}, false},
      {{"text/html\xC3\xA9"}, false},
      {{"text/javascript"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types.empty() ? "<none>" : c.types.front());
    http::Handler inner = [&c](http::Request&) -> boost::asio::awaitable<http::Response> {
      http::Response r = http::Response::empty(200);
      for (const char* t : c.types) r.headers.add("content-type", t);
      r.headers.add("Cache-Control", "max-age=60");
      r.headers.add("cache-control", "public");
      co_return r;
    };
    http::Request req("GET", "/");
    const http::Response resp = run_async(with_layer(html_no_cache_layer(), inner)(req));
    const auto values = resp.headers.get_all("cache-control");
    if (c.no_cache) {
      EXPECT_EQ(values, (std::vector<std::string_view>{"no-cache, must-revalidate"}));
    } else {
      EXPECT_EQ(values, (std::vector<std::string_view>{"max-age=60", "public"}));
    }
    EXPECT_EQ(resp.status, 200);
  }
}

}  // namespace
}  // namespace qel::router
