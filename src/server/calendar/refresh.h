#pragma once
// The hourly refresh of the economic calendar and the page's calendar route. The task fetches
// the feed once an hour (at once at start unless the held calendar is younger than an hour),
// stores every outcome in the cache file and logs what went wrong; the route answers the held
// events of a window with the age of the last successful fetch. File work runs on the blocking
// pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "platform/http_client/http_client.h"
#include "server/calendar/calendar.h"
#include "server/http/handler.h"
#include "server/own/blocking.h"
#include "server/router/extract.h"

namespace qel::calendar {

using WallMs = std::function<std::int64_t()>;

inline constexpr std::int64_t kRefreshPeriodMs = 3'600'000;
inline constexpr std::int64_t kStaleAfterMs = 21'600'000;

// How long to wait before the first fetch: 3,600,000 - (now - held) when held >= 1 and
// 0 <= now - held < 3,600,000; otherwise none (never fetched, an hour or more ago, or a fetch
// time ahead of the clock).
std::chrono::milliseconds initial_delay(std::int64_t held_ms, std::int64_t now_ms);

// What one pass did: the fetch's failure sentence and the store's failure text, when any.
struct RefreshReport {
  std::optional<std::string> fetch_failure;
  std::optional<std::string> store_failure;
};

// One pass: fetch, log a failed fetch, read the end time, store the outcome, log a failed store.
boost::asio::awaitable<RefreshReport> refresh_once(const std::filesystem::path& path, platform::HttpClient& client,
                                                   const std::string& base_url, const WallMs& now);

struct CalendarRefreshConfig {
  std::filesystem::path path;  // calendar_path of the data directory
  std::string base_url = std::string(kDefaultFeedBase);
  WallMs now;  // the system clock when empty
  // Creates the calendar's client; make_calendar_client on the task's executor when empty.
  std::function<Expected<std::shared_ptr<platform::HttpClient>, std::string>()> make_client;
  // Waits; false ends the task. A steady timer on the task's executor when empty.
  std::function<boost::asio::awaitable<bool>(std::chrono::nanoseconds)> sleep;
  std::chrono::milliseconds period{kRefreshPeriodMs};
};

// Runs until `sleep` says stop (for ever in the server), or ends at once when the client
// cannot be created.
boost::asio::awaitable<void> calendar_refresh_task(CalendarRefreshConfig config);
// Start-up's INFO line before it starts the task.
void log_calendar_refresh_start();

// The three jobs on the blocking pool; each owns its arguments, so a job that runs after its
// caller is gone touches nothing of the caller's.
boost::asio::awaitable<Expected<std::int64_t, own::BlockingFailure>> calendar_cache_load_job(std::filesystem::path path);
boost::asio::awaitable<Expected<Expected<void, std::string>, own::BlockingFailure>> calendar_cache_store_job(
    std::filesystem::path path, FetchOutcome outcome, std::int64_t now_ms);
boost::asio::awaitable<Expected<std::string, own::BlockingFailure>> calendar_route_job(std::filesystem::path path,
                                                                                      std::int64_t from_ms,
                                                                                      std::int64_t to_ms,
                                                                                      std::int64_t now_ms);

// A query value as a signed 64-bit decimal (optional sign, then digits only), or none.
std::optional<std::int64_t> query_int(const router::QueryMap& query, std::string_view key);

// The compact calendar answer of the held events in [from_ms, to_ms].
std::string calendar_answer(const Stored& stored, std::int64_t from_ms, std::int64_t to_ms, std::int64_t now_ms);
// The answer when the route's job did not complete.
std::string calendar_failure_answer(const std::string& why);

struct CalendarRouteContext {
  std::filesystem::path data_dir;
  WallMs now;  // the system clock when empty
};

// GET /api/calendar?from_ms=&to_ms= (always 200).
http::Handler get_calendar(std::shared_ptr<const CalendarRouteContext> context);

}  // namespace qel::calendar
