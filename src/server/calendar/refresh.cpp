/*
 * Runs the economic calendar's periodic refresh and answers its read route. calendar_refresh_task
 * makes one HTTP client and reads the cached fetch time through a blocking-pool job to choose the
 * first delay. It then loops: refresh_once, then a sleep, until the sleep yields false.
 * refresh_once hands every fetch outcome, failed or not, to the store job, stamped with the clock
 * read after the fetch. The route parses from_ms and to_ms, defaulting to one day back and seven
 * days ahead, and renders the cached calendar on the blocking pool; when that job fails it answers
 * a stale, empty body. The clock, client maker and sleeper can each be replaced through
 * std::function members, and an empty one means the real one.
 */
#include "server/calendar/refresh.h"

#include <limits>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/wall_clock.h"
#include "json/writer.h"
#include "server/http/response.h"
#include "server/log/log.h"

namespace qel::calendar {

namespace fs = std::filesystem;

namespace {

// An empty std::function selects the real wall clock; a supplied one lets callers pin the time.
std::int64_t now_of(const WallMs& now) { return now ? now() : wall_clock_ms(); }

// Has no path that returns false, so the default sleeper never asks the task to stop; only a
// configured sleep can end it.
boost::asio::awaitable<bool> timer_sleep(std::chrono::nanoseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return true;
}

// When the sum overflows, a positive b means it went past the maximum, otherwise past the minimum.
// For example, max + 1 gives max instead of wrapping.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Overflow with a negative b means a - b went above the maximum; with a positive b, below the
// minimum. For example, min - 1 gives min.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

// Example: held 10,000 and now 910,000 give age 900,000 and a wait of 2,700,000 ms. Held 0
// (nothing fetched), or a held time later than now, waits 0.
std::chrono::milliseconds initial_delay(std::int64_t held_ms, std::int64_t now_ms) {
  if (held_ms < 1 || now_ms < held_ms) return std::chrono::milliseconds(0);
  const std::int64_t age = now_ms - held_ms;  // no overflow: both positive-ordered, held >= 1
  // At exactly one hour old the cache is due, so the first pass runs at once.
  if (age >= kRefreshPeriodMs) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(kRefreshPeriodMs - age);
}

// ---- Jobs
//
// Named jobs moved into the pool: GCC 12 miscompiles init-captures of a lambda made inside a
// co_await expression.

namespace {

// Each job holds its inputs by value. The load reports only the cached fetch time, which the task
// feeds to initial_delay.
struct LoadJob {
  fs::path path;
  std::int64_t operator()() const { return load_calendar(path).fetched_at_ms; }
};

struct StoreJob {
  fs::path path;
  FetchOutcome outcome;
  std::int64_t now_ms = 0;
  Expected<void, std::string> operator()() const { return store_calendar(path, outcome, now_ms); }
};

struct RouteJob {
  fs::path path;
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::int64_t now_ms = 0;
  // Loading and rendering both happen inside the job, so neither file reading nor JSON building
  // runs on the caller's executor.
  std::string operator()() const { return calendar_answer(load_calendar(path), from_ms, to_ms, now_ms); }
};

}  // namespace

// When the pool run fails, the task treats the held time as 0 and fetches at once.
boost::asio::awaitable<Expected<std::int64_t, own::BlockingFailure>> calendar_cache_load_job(fs::path path) {
  LoadJob job{std::move(path)};
  co_return co_await own::run_blocking(std::move(job));
}

// Two layers: the outer error is the pool run failing, the inner one is store_calendar's own
// failure text. refresh_once logs and reports the two apart.
boost::asio::awaitable<Expected<Expected<void, std::string>, own::BlockingFailure>> calendar_cache_store_job(
    fs::path path, FetchOutcome outcome, std::int64_t now_ms) {
  StoreJob job{std::move(path), std::move(outcome), now_ms};
  co_return co_await own::run_blocking(std::move(job));
}

boost::asio::awaitable<Expected<std::string, own::BlockingFailure>> calendar_route_job(fs::path path,
                                                                                      std::int64_t from_ms,
                                                                                      std::int64_t to_ms,
                                                                                      std::int64_t now_ms) {
  RouteJob job{std::move(path), from_ms, to_ms, now_ms};
  co_return co_await own::run_blocking(std::move(job));
}

// ---- The refresh task

boost::asio::awaitable<RefreshReport> refresh_once(const fs::path& path, platform::HttpClient& client,
                                                   const std::string& base_url, const WallMs& now) {
  RefreshReport report;
  FetchOutcome outcome = co_await fetch_calendar(client, base_url);
  // A failed outcome is not dropped. It goes on to the store job just like a success, and the
  // report keeps its error text.
  if (!outcome) {
    log::warn("economic calendar fetch failed; the held calendar stands and says how old it is",
              log::field("err", outcome.error()));
    report.fetch_failure = outcome.error();
  }
  // The clock is read only after the fetch completes, so the stored time is the end of the fetch,
  // not the start of the pass.
  const std::int64_t end_ms = now_of(now);
  auto stored = co_await calendar_cache_store_job(path, std::move(outcome), end_ms);
  // !stored means the pool job itself failed. !*stored means the job ran and store_calendar
  // returned an error.
  if (!stored) {
    log::warn("storing the economic calendar panicked", log::field("err", stored.error().text));
    report.store_failure = stored.error().text;
  } else if (!*stored) {
    log::warn("the economic calendar could not be stored", log::field("err", stored->error()));
    report.store_failure = stored->error();
  }
  // calendar_refresh_task discards this report; the loop relies on the warnings logged above.
  co_return report;
}

boost::asio::awaitable<void> calendar_refresh_task(CalendarRefreshConfig config) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The client is made once and reused by every pass. Without one, the task logs and returns
  // without retrying.
  auto made = config.make_client ? config.make_client() : make_calendar_client(executor);
  if (!made) {
    log::warn("no HTTP client; the economic calendar will not update", log::field("err", made.error()));
    co_return;
  }
  std::shared_ptr<platform::HttpClient> client = std::move(*made);
  // Prefers the configured sleep; otherwise it uses a steady timer on this executor.
  auto sleep = [&config](std::chrono::nanoseconds d) -> boost::asio::awaitable<bool> {
    if (config.sleep) co_return co_await config.sleep(d);
    co_return co_await timer_sleep(d);
  };

  auto held = co_await calendar_cache_load_job(config.path);
  // A failed load counts as never fetched (0), and initial_delay turns that into no wait. A cache
  // fetched 20 minutes ago waits 40 minutes.
  const std::chrono::milliseconds first = initial_delay(held ? *held : 0, now_of(config.now));
  // Each wait is awaited on its own line: GCC 12 can resume a destroyed frame when the wait is
  // awaited inside a condition.
  if (first.count() > 0) {
    const bool go_on = co_await sleep(first);
    if (!go_on) co_return;
  }
  // Each sleep starts after a pass ends, so the time between pass starts is the period plus the
  // pass's own duration.
  for (;;) {
    co_await refresh_once(config.path, *client, config.base_url, config.now);
    const bool go_on = co_await sleep(config.period);
    if (!go_on) co_return;
  }
}

void log_calendar_refresh_start() {
  // Logs the constant in seconds (3600), not config.period.
  log::info("fetching the economic calendar", log::field("cadence_secs", kRefreshPeriodMs / 1000));
}

// ---- The route

std::optional<std::int64_t> query_int(const router::QueryMap& query, std::string_view key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  const std::string& v = it->second;
  std::size_t i = 0;
  bool negative = false;
  // An empty value or a lone sign leaves no digits and is refused by the next check.
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    i = 1;
  }
  if (i == v.size()) return std::nullopt;
  // Accumulated toward the sign, so the smallest value reads without overflow.
  std::int64_t out = 0;
  // Example: "-9223372036854775808" builds -922337203685477580, times 10, minus 8, which is
  // exactly the minimum. Summing upward would overflow at 9223372036854775808.
  for (; i < v.size(); ++i) {
    // Any non-digit, including a space or a decimal point, rejects the whole value.
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    const int d = v[i] - '0';
    if (__builtin_mul_overflow(out, 10, &out)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(out, d, &out) : __builtin_add_overflow(out, d, &out)) return std::nullopt;
  }
  return out;
}

std::string calendar_answer(const Stored& stored, std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms) {
  // A fetch time below 1 means nothing was ever fetched; both time fields are then null and stale
  // is true.
  const bool fetched = stored.fetched_at_ms >= 1;
  // Age is negative when the fetch time is ahead of the clock, and such an answer is not stale. A
  // fetch 7 hours ago gives 25,200,000 > 21,600,000, so stale.
  const std::int64_t age = fetched ? saturating_sub(now_ms, stored.fetched_at_ms) : 0;
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("source", "Forex Factory weekly export (unofficial, free)");
  if (fetched) {
    w.field("fetched_at_ms", stored.fetched_at_ms);
    w.field("age_ms", age);
  } else {
    w.key("fetched_at_ms");
    w.null();
    w.key("age_ms");
    w.null();
  }
  w.field("stale", !fetched || age > kStaleAfterMs);
  w.field("last_error", stored.last_error);
  w.key("events");
  w.begin_array();
  for (const Event& e : stored.events) {
    // Both window ends are inclusive; a from_ms greater than to_ms yields an empty events array.
    if (e.at_ms < from_ms || e.at_ms > to_ms) continue;
    write_json(w, e);
  }
  w.end_array();
  w.end_object();
  return out;
}

// Unlike the normal answer it has no fetched_at_ms or age_ms keys; events is empty and stale is
// forced true.
std::string calendar_failure_answer(const std::string& why) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("events");
  w.begin_array();
  w.end_array();
  w.field("stale", true);
  w.field("last_error", why);
  w.end_object();
  return out;
}

namespace {

boost::asio::awaitable<http::Response> calendar_route(std::shared_ptr<const CalendarRouteContext> context,
                                                      router::QueryMap query) {
  const std::int64_t now = now_of(context->now);
  // With now 1,000,000,000,000 and no query, from is 999,913,600,000 and to is 1,000,604,800,000.
  // An unparsable value counts as absent and takes the default.
  const std::int64_t from_ms = query_int(query, "from_ms").value_or(saturating_sub(now, 86'400'000));
  const std::int64_t to_ms = query_int(query, "to_ms").value_or(saturating_add(now, 604'800'000));
  const fs::path path = calendar_path(context->data_dir);
  const std::int64_t age_now = now_of(context->now);
  auto answer = co_await calendar_route_job(path, from_ms, to_ms, age_now);
  // A failed job still answers 200, carrying the failure text in last_error.
  if (!answer) co_return http::Response::json(200, calendar_failure_answer(answer.error().text));
  co_return http::Response::json(200, std::move(*answer));
}

}  // namespace

http::Handler get_calendar(std::shared_ptr<const CalendarRouteContext> context) {
  // The handler shares one context across requests; each request's query map is moved into its own
  // coroutine.
  return router::query_handler([context](http::Request&, router::QueryMap query) {
    return calendar_route(context, std::move(query));
  });
}

}  // namespace qel::calendar
