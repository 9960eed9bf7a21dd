/*
 * Tests the calendar's refresh cycle and its HTTP answer. refresh_once fetches the feed through an
 * HttpClient, parses it, and stores the merged result or the failure sentence in the cache.
 * calendar_refresh_task repeats that after a first wait from initial_delay, sleeping through an
 * injectable hook that can end the loop. The /api/calendar route reads the cache from the data
 * folder. It picks a window from the query with query_int and builds the body with
 * calendar_answer. Driver runs each coroutine to completion on a private io_context, and an HTTP
 * stub stands in for the feed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "json/reader.h"
#include "server/calendar/refresh.h"
#include "server/history/log_capture.h"
#include "server/router/router.h"
#include "store/temp_dir.h"
#include "support/http_stub.h"
#include "support/source_dir.h"

namespace qel::calendar {
namespace {

using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This time lies inside the fixture's week and serves as the fixed clock for refresh passes and
// answers.
constexpr std::int64_t kNow = 1'736'200'000'000;  // during the fixture's week

// Runs coroutines on one io_context of its own, with an outgoing client whose limit the test sets.
class Driver {
 public:
  // The result goes through an optional so that T needs no default constructor. The coroutine
  // fills it before drive returns.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    drive([&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); });
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> task) {
    drive([&]() -> boost::asio::awaitable<void> { co_await std::move(task); });
  }
  // Builds a client on this driver's executor, so its I/O runs inside the same run_one loop. The
  // reply cap defaults to the server's feed cap.
  std::shared_ptr<platform::HttpClient> client(std::chrono::milliseconds limit, std::size_t cap = kFeedReplyCap) {
    platform::HttpClientOptions o;
    o.time_limit = limit;
    o.user_agent = std::string(platform::kWebUserAgent);
    o.reply_cap = cap;
    return *platform::HttpClient::create(ctx.get_executor(), o);
  }

  boost::asio::io_context ctx;

 private:
  // restart clears a stopped state left by an earlier run. The work guard keeps run_one waiting
  // instead of returning when nothing is queued. The completion handler sets done and keeps any
  // exception, which is rethrown here on the test's thread.
  template <class F>
  void drive(F f) {
    bool done = false;
    std::exception_ptr failure;
    ctx.restart();
    boost::asio::co_spawn(ctx, f(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    auto guard = boost::asio::make_work_guard(ctx);
    while (!done) ctx.run_one();
    if (failure) std::rethrow_exception(failure);
  }
};

std::string fixture() { return read_file(test::source_path("tests/server/calendar/fixtures/thisweek.json")); }

// The wait is one hour minus the age of the held fetch. For example, a fetch twenty minutes ago
// gives 60 minus 20, so 40 minutes. It is zero when the held time is zero or negative, when the
// age is an hour or more, and when the held time is ahead of the clock. The last case shows a huge
// age also gives zero.
TEST(InitialDelay, WaitsOnlyForAYoungCalendar) {
  using std::chrono::milliseconds;
  const std::int64_t h = 3'600'000;
  struct Case {
    const char* name;
    std::int64_t held, now;
    milliseconds wait;
  };
  const Case cases[] = {
      {"never fetched", 0, kNow, milliseconds(0)},
      {"a negative time is never", -5, kNow, milliseconds(0)},
      {"twenty minutes ago: forty more", kNow - 20 * 60'000, kNow, milliseconds(40 * 60'000)},
      {"just now: a whole hour", kNow, kNow, milliseconds(h)},
      {"a millisecond short of an hour", kNow - h + 1, kNow, milliseconds(1)},
      {"an hour ago", kNow - h, kNow, milliseconds(0)},
      {"two hours ago", kNow - 2 * h, kNow, milliseconds(0)},
      {"ahead of the clock", kNow + 1, kNow, milliseconds(0)},
      {"the earliest time", 1, std::numeric_limits<std::int64_t>::max(), milliseconds(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(initial_delay(c.held, c.now), c.wait) << c.name;
}

class RefreshOnce : public ::testing::Test {
 protected:
  // One pass with a fresh client, the stub's address as the base URL, and the clock fixed at kNow.
  RefreshReport refresh(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto client = driver_.client(limit);
    WallMs now = [] { return kNow; };
    return driver_.run(refresh_once(path_, *client, stub_.base(), now));
  }
  Stored cache() { return load_calendar(path_); }

  Driver driver_;
  // By default the stub answers every request with the fixture as a 200 JSON reply; tests swap the
  // script per case.
  test::HttpStub stub_{[](const test::StubRequest&) { return test::stub_json(200, fixture()); }};
  TempDir dir_;
  std::filesystem::path path_ = calendar_path(dir_.path());
};

TEST_F(RefreshOnce, TheFixtureThenEveryKindOfFailure) {
  history::testing::LogCapture logs;
  RefreshReport r = refresh();
  EXPECT_EQ(r.fetch_failure, std::nullopt);
  EXPECT_EQ(r.store_failure, std::nullopt);
  // One GET of the feed's path with the browser-like agent and nothing else of ours.
  ASSERT_EQ(stub_.count(), 1u);
  const auto req = stub_.requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/ff_calendar_thisweek.json");
  EXPECT_THAT(req.values("User-Agent"), ::testing::ElementsAre(std::string(platform::kWebUserAgent)));
  EXPECT_EQ(req.body, "");
  Stored s = cache();
  EXPECT_EQ(s.fetched_at_ms, kNow);
  EXPECT_EQ(s.last_error, std::nullopt);
  std::vector<std::int64_t> times;
  for (const auto& e : s.events) times.push_back(e.at_ms);
  EXPECT_THAT(times, ::testing::ElementsAre(1'736'139'600'000, 1'736'146'800'000, 1'736'262'000'000, 1'736'380'200'000));
  const std::vector<Event> held = s.events;

  struct Case {
    const char* name;
    test::StubReply reply;
    std::chrono::milliseconds limit;
    std::string sentence;  // prefix
  };
  // Each kind of failure becomes a sentence that starts with a fixed prefix. Timeouts and
  // unreadable bodies add the client's detail in parentheses.
  const Case cases[] = {
      {"503", test::stub_json(503, "{}"), std::chrono::seconds(10),
       "The calendar feed answered with HTTP 503 Service Unavailable."},
      {"404 cut off", test::StubReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\n{", {}, true},
       std::chrono::seconds(10), "The calendar feed answered with HTTP 404 Not Found."},
      {"a stall past the limit", test::StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", std::chrono::seconds(30), true},
       std::chrono::seconds(1), "The calendar feed did not answer ("},
      {"a cut-off body", test::StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"title\"", {}, true},
       std::chrono::seconds(10), "The calendar feed's reply could not be read ("},
      {"a bad shape", test::stub_json(200, R"([{"title":"T","country":"USD","date":"x"}])"), std::chrono::seconds(10),
       "The calendar feed changed shape and could not be read (missing field `impact` at line 1 column "},
      {"invalid UTF-8 in a string", test::stub_json(200, "[\"\xff\"]"), std::chrono::seconds(10),
       "The calendar feed changed shape and could not be read (invalid type: string \"\xEF\xBF\xBD\", expected struct Row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.set_script([reply = c.reply](const test::StubRequest&) { return reply; });
    r = refresh(c.limit);
    ASSERT_TRUE(r.fetch_failure);
    EXPECT_THAT(*r.fetch_failure, StartsWith(c.sentence));
    EXPECT_EQ(r.store_failure, std::nullopt);
    s = cache();
    // A failed pass records its sentence as last_error but keeps the earlier fetch time and
    // events.
    EXPECT_EQ(s.last_error, r.fetch_failure);
    EXPECT_EQ(s.fetched_at_ms, kNow);
    EXPECT_EQ(s.events, held);
  }
  // Six failure cases, one log line each; the successful first pass logs nothing under this
  // message.
  EXPECT_EQ(logs.count("economic calendar fetch failed; the held calendar stands and says how old it is"), 6);

  // "[]" records the time and clears the error; the events stay.
  stub_.set_script([](const test::StubRequest&) { return test::stub_json(200, "[]"); });
  r = refresh();
  EXPECT_EQ(r.fetch_failure, std::nullopt);
  s = cache();
  EXPECT_EQ(s.last_error, std::nullopt);
  EXPECT_EQ(s.events, held);
}

TEST_F(RefreshOnce, NoAnswerAndInvalidUtf8OutsideStrings) {
  // Invalid bytes are replaced before reading, so a title keeps U+FFFD.
  stub_.set_script([](const test::StubRequest&) {
    return test::stub_json(200, "[{\"title\":\"Caf\xe9\",\"country\":\"EUR\",\"date\":\"2025-01-06T08:30:00-05:00\",\"impact\":\"Low\"}]");
  });
  EXPECT_EQ(refresh().fetch_failure, std::nullopt);
  ASSERT_EQ(cache().events.size(), 1u);
  EXPECT_EQ(cache().events[0].title, "Caf\xEF\xBF\xBD");

  auto client = driver_.client(std::chrono::seconds(10));
  WallMs now = [] { return kNow; };
  // Nothing listens on a closed port, so the connection fails and is reported with the same "did
  // not answer" sentence as a timeout.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_port());
  RefreshReport r = driver_.run(refresh_once(path_, *client, nowhere, now));
  ASSERT_TRUE(r.fetch_failure);
  EXPECT_THAT(*r.fetch_failure, StartsWith("The calendar feed did not answer ("));
  EXPECT_EQ(cache().last_error, r.fetch_failure);

  // A reply over the client's cap cannot be read (the server's cap is 16 MiB; here 64 bytes).
  auto small = driver_.client(std::chrono::seconds(10), 64);
  stub_.set_script([](const test::StubRequest&) { return test::stub_json(200, fixture()); });
  r = driver_.run(refresh_once(path_, *small, stub_.base(), now));
  ASSERT_TRUE(r.fetch_failure);
  EXPECT_THAT(*r.fetch_failure, StartsWith("The calendar feed's reply could not be read ("));
}

// The fetch succeeds, but a folder at the ".tmp" name stops the write. The failure goes into
// store_failure instead of fetch_failure and is logged once.
TEST_F(RefreshOnce, AStoreThatFailsIsLogged) {
  history::testing::LogCapture logs;
  std::filesystem::create_directories(path_.string() + ".tmp");
  RefreshReport r = refresh();
  ASSERT_TRUE(r.store_failure);
  EXPECT_THAT(*r.store_failure, StartsWith("writing "));
  EXPECT_EQ(logs.count("the economic calendar could not be stored"), 1);
}

TEST(RefreshTask, FetchesAtOnceThenSleepsAnHourFromTheEndOfEachPass) {
  Driver driver;
  TempDir dir;
  test::HttpStub stub([](const test::StubRequest&) { return test::stub_json(200, fixture()); });
  std::vector<std::chrono::nanoseconds> sleeps;
  std::int64_t now = kNow;
  CalendarRefreshConfig config;
  config.path = calendar_path(dir.path());
  config.base_url = stub.base();
  config.now = [&now] { return now; };
  // Every pass gets its client from this factory.
  config.make_client = [&driver] {
    return Expected<std::shared_ptr<platform::HttpClient>, std::string>(driver.client(std::chrono::seconds(10)));
  };
  // Records each requested sleep, moves the fake clock forward by it, and returns false on the
  // third call to end the task.
  config.sleep = [&](std::chrono::nanoseconds d) -> boost::asio::awaitable<bool> {
    sleeps.push_back(d);
    now += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    co_return sleeps.size() < 3;
  };
  driver.run(calendar_refresh_task(config));
  // Never fetched, so there is no first wait: fetch, sleep, fetch, sleep, fetch, then the third
  // sleep stops the loop after three fetches.
  EXPECT_EQ(stub.count(), 3u);  // no first wait: never fetched
  EXPECT_THAT(sleeps, ::testing::Each(std::chrono::nanoseconds(std::chrono::hours(1))));
  EXPECT_EQ(load_calendar(config.path).fetched_at_ms, kNow + 2 * 3'600'000);

  // Started again twenty minutes after that fetch: forty minutes' wait first.
  sleeps.clear();
  // After three one-hour sleeps, the clock is at kNow plus 3 h and the last fetch was at kNow plus
  // 2 h. Subtracting 40 minutes puts the clock 20 minutes after that fetch, so the first wait is
  // 40 minutes, followed by two fetches.
  now += 20 * 60'000 - 3'600'000;
  driver.run(calendar_refresh_task(config));
  ASSERT_EQ(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], std::chrono::minutes(40));
  EXPECT_EQ(stub.count(), 5u);
}

TEST(RefreshTask, EndsWhenItsClientCannotBeMade) {
  history::testing::LogCapture logs;
  Driver driver;
  CalendarRefreshConfig config;
  config.path = "unused";
  // When client creation fails, the task logs the reason and returns at once without sleeping or
  // fetching.
  config.make_client = [] { return Expected<std::shared_ptr<platform::HttpClient>, std::string>(unexpected(std::string("no curl"))); };
  config.sleep = [](std::chrono::nanoseconds) -> boost::asio::awaitable<bool> {
    ADD_FAILURE() << "slept";
    co_return false;
  };
  driver.run(calendar_refresh_task(config));
  EXPECT_EQ(logs.count("no HTTP client; the economic calendar will not update"), 1);
  EXPECT_THAT(logs.text(), HasSubstr("err=no curl"));
}

// Only an optional leading sign followed by ASCII digits is accepted, over the full int64 range.
// Values one past either end, blanks, decimals, exponents, hex and non-ASCII digits give nullopt,
// and so does an absent key.
TEST(QueryInt, SignAndDigitsOnly) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> v;
  };
  const Case cases[] = {
      {"5", 5}, {"+5", 5}, {"-5", -5}, {"007", 7}, {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt},
      {" 5", std::nullopt}, {"5 ", std::nullopt}, {"5.0", std::nullopt}, {"1e3", std::nullopt}, {"--5", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"0x10", std::nullopt}, {"\xD9\xA5", std::nullopt},  // an Arabic-Indic five is not a digit here
  };
  for (const Case& c : cases) EXPECT_EQ(query_int(router::QueryMap{{"k", c.value}}, "k"), c.v) << c.value;
  EXPECT_EQ(query_int(router::QueryMap{{"other", "5"}}, "k"), std::nullopt);
}

// An answer is stale once its age is more than six hours (21,600,000 ms). The window keeps events
// whose time lies from the first bound to the second, both included.
TEST(CalendarAnswer, AgeStaleAndWindow) {
  Stored s;
  s.events = {{10, "a", "USD", "High", "1", "2"}, {20, "b", "EUR", "Low", "", ""}, {30, "c", "JPY", "Holiday", "", ""}};
  s.fetched_at_ms = 1'000;
  // The age is 21,601,000 minus 1,000, exactly six hours, which is not yet stale.
  EXPECT_EQ(calendar_answer(s, 20, 30, 1'000 + 21'600'000),
            R"J({"source":"Forex Factory weekly export (unofficial, free)","fetched_at_ms":1000,"age_ms":21600000,)J"
            R"("stale":false,"last_error":null,"events":[{"at_ms":20,"title":"b","country":"EUR","impact":"Low",)"
            R"("forecast":"","previous":""},{"at_ms":30,"title":"c","country":"JPY","impact":"Holiday","forecast":"",)"
            R"("previous":""}]})");
  struct Case {
    const char* name;
    std::int64_t fetched, now;
    const char* expect;  // substring
  };
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Fetch times of zero or below count as never fetched: time and age are null and the answer is
  // stale. A negative age is not stale, and an age that overflows is clamped to the int64 minimum.
  const Case cases[] = {
      {"just over six hours", 1'000, 1'000 + 21'600'001, R"("age_ms":21600001,"stale":true,)"},
      {"ahead of the clock", 5'000, 1'000, R"("fetched_at_ms":5000,"age_ms":-4000,"stale":false,)"},
      {"never fetched", 0, 1'000, R"("fetched_at_ms":null,"age_ms":null,"stale":true,)"},
      {"a negative time is never", -3, 1'000, R"("fetched_at_ms":null,"age_ms":null,"stale":true,)"},
      {"the age saturates", max, min, R"("age_ms":-9223372036854775808,"stale":false,)"},
  };
  for (const Case& c : cases) {
    s.fetched_at_ms = c.fetched;
    EXPECT_THAT(calendar_answer(s, min, max, c.now), HasSubstr(c.expect)) << c.name;
  }
  s.fetched_at_ms = 1;
  s.last_error = "The calendar feed answered with HTTP 503 Service Unavailable.";
  // With the lower bound above the upper one, no event fits and the list is empty while last_error
  // is still reported.
  EXPECT_THAT(calendar_answer(s, 31, 30, 2), HasSubstr(R"("last_error":"The calendar feed answered with HTTP 503 Service Unavailable.","events":[]})"));
  // The answer used when the cache could not be consulted has a fixed shape: no events, stale, and
  // the given sentence.
  EXPECT_EQ(calendar_failure_answer("task 9 was cancelled"), R"({"events":[],"stale":true,"last_error":"task 9 was cancelled"})");
}

class CalendarRoute : public ::testing::Test {
 protected:
  // Builds a fresh router for each request, reading the cache from the temp folder with the clock
  // at now_. Every request is expected to answer 200, and the body is parsed as JSON.
  Json get(const std::string& target) {
    router::Router r;
    r.route("GET", "/api/calendar",
            get_calendar(std::make_shared<const CalendarRouteContext>(
                CalendarRouteContext{.data_dir = dir_.path(), .now = [this] { return now_; }})));
    auto handler = r.build();
    http::Request req("GET", target);
    http::Response resp = driver_.run(handler(req));
    EXPECT_EQ(resp.status, 200);
    return *read_json(resp.body);
  }
  std::vector<std::int64_t> times(const Json& answer) {
    std::vector<std::int64_t> out;
    for (const auto& e : answer["events"]) out.push_back(e["at_ms"].get<std::int64_t>());
    return out;
  }

  Driver driver_;
  TempDir dir_;
  std::int64_t now_ = 10 * 86'400'000LL;
};

// Without a query the window runs from one day before now to seven days after it. A from_ms or
// to_ms that does not parse falls back to its own default while the other value still applies.
TEST_F(CalendarRoute, WindowFromTheQuery) {
  const std::int64_t d = 86'400'000;
  Stored s;
  s.fetched_at_ms = now_;
  for (std::int64_t at : std::vector<std::int64_t>{-5, 5, now_ - d - 1, now_ - d, now_ + 7 * d, now_ + 7 * d + 1}) {
    s.events.push_back(Event{at, "e" + std::to_string(at), "USD", "High", "", ""});
  }
  write_file(calendar_path(dir_.path()), calendar_text(s));
  using ::testing::ElementsAre;
  EXPECT_THAT(times(get("/api/calendar")), ElementsAre(now_ - d, now_ + 7 * d));  // both ends included
  EXPECT_THAT(times(get("/api/calendar?from_ms=%2B5&to_ms=5")), ElementsAre(5));
  EXPECT_THAT(times(get("/api/calendar?from_ms=-5&to_ms=5")), ElementsAre(-5, 5));
  // The space-led value fails query_int, so from_ms falls back to now minus one day, above to_ms
  // 5, leaving nothing.
  EXPECT_THAT(times(get("/api/calendar?from_ms=+5&to_ms=5")), ElementsAre());  // "+" is a space: the default
  EXPECT_THAT(times(get("/api/calendar?from_ms=x&to_ms=" + std::to_string(now_ - d))), ElementsAre(now_ - d));
  EXPECT_THAT(times(get("/api/calendar?from_ms=6&to_ms=5")), ElementsAre());
  EXPECT_THAT(times(get("/api/calendar?to_ms=1&to_ms=" + std::to_string(now_ + 8 * d))),  // the last value wins
              ElementsAre(now_ - d, now_ + 7 * d, now_ + 7 * d + 1));
  const Json a = get("/api/calendar");
  EXPECT_EQ(a["age_ms"], 0);
  // The cache was fetched at now_, so the age is zero and the answer is fresh.
  EXPECT_EQ(a["stale"], false);
}

TEST_F(CalendarRoute, AMissingOrDamagedCacheIsTheNeverFetchedCalendar) {
  const Json never = *read_json(
      R"J({"source":"Forex Factory weekly export (unofficial, free)","fetched_at_ms":null,"age_ms":null,"stale":true,"last_error":null,"events":[]})J");
  // A missing cache and a damaged one produce the same never-fetched answer, with null time and
  // age and stale true.
  EXPECT_EQ(get("/api/calendar"), never);
  write_file(calendar_path(dir_.path()), "{\"fetched_at_ms\":");
  EXPECT_EQ(get("/api/calendar"), never);
  // A first fetch that failed.
  ASSERT_TRUE(store_calendar(calendar_path(dir_.path()), unexpected(std::string("no feed")), now_));
  const Json failed = get("/api/calendar");
  EXPECT_EQ(failed["fetched_at_ms"], nullptr);
  EXPECT_EQ(failed["stale"], true);
  EXPECT_EQ(failed["last_error"], "no feed");
}

// Near the ends of the int64 range the default window clamps instead of wrapping. With now near
// the maximum, the upper bound stops at the maximum and only the last event fits. With now near
// the minimum, the lower bound stops at the minimum and only the first event fits.
TEST_F(CalendarRoute, TheFarEndsOfTheClockSaturate) {
  Stored s;
  s.fetched_at_ms = 1;
  s.events = {{std::numeric_limits<std::int64_t>::min(), "first", "USD", "High", "", ""},
              {std::numeric_limits<std::int64_t>::max(), "last", "USD", "High", "", ""}};
  write_file(calendar_path(dir_.path()), calendar_text(s));
  now_ = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_THAT(times(get("/api/calendar")), ::testing::ElementsAre(std::numeric_limits<std::int64_t>::max()));
  now_ = std::numeric_limits<std::int64_t>::min() + 5;
  EXPECT_THAT(times(get("/api/calendar")), ::testing::ElementsAre(std::numeric_limits<std::int64_t>::min()));
}

}  // namespace
}  // namespace qel::calendar
