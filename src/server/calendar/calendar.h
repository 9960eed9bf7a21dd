#pragma once
// The economic calendar: a local copy of the public weekly calendar feed, kept in one cache file
// ("calendar/events.json" of the data directory) that holds every event ever fetched. A fetch
// reads the feed's rows into events with an absolute time, merges them into the held events
// (the fetched week replaces what was held inside it; other weeks stay) and replaces the file
// whole. Nothing is held in memory between calls; one writer (the refresh task) stores.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "json/decode.h"
#include "json/writer.h"
#include "platform/http_client/http_client.h"

namespace qel::calendar {

// One row of the feed as read; every field a JSON string, kept unchanged.
struct Row {
  std::string title;
  std::string country;
  std::string date;  // local time with its offset, 25 bytes: 2025-01-06T08:30:00-05:00
  std::string impact;
  std::string forecast;  // "" when absent
  std::string previous;  // "" when absent
};

// One held event.
struct Event {
  std::int64_t at_ms = 0;  // the release time, ms since 1970 UTC
  std::string title;
  std::string country;
  std::string impact;
  std::string forecast;
  std::string previous;
  friend bool operator==(const Event&, const Event&) = default;
};

// The content of the cache file.
struct Stored {
  std::int64_t fetched_at_ms = 0;         // last successful fetch; below 1: never
  std::optional<std::string> last_error;  // the last fetch's failure sentence, none after a success
  std::vector<Event> events;              // ordered by at_ms, then title
  friend bool operator==(const Stored&, const Stored&) = default;
};

constexpr auto json_record(JsonType<Row>) {
  return json_record_spec("Row", json_required("title", &Row::title), json_required("country", &Row::country),
                          json_required("date", &Row::date), json_required("impact", &Row::impact),
                          json_defaulted("forecast", &Row::forecast), json_defaulted("previous", &Row::previous));
}
// {"at_ms","title","country","impact","forecast","previous"}: as the cache file and the route write it.
void write_json(JsonWriter& w, const Event& e);

constexpr auto json_record(JsonType<Event>) {
  return json_record_spec("Event", json_required("at_ms", &Event::at_ms), json_required("title", &Event::title),
                          json_required("country", &Event::country), json_required("impact", &Event::impact),
                          json_defaulted("forecast", &Event::forecast),
                          json_defaulted("previous", &Event::previous));
}
constexpr auto json_record(JsonType<Stored>) {
  return json_record_spec("Stored", json_required("fetched_at_ms", &Stored::fetched_at_ms),
                          json_optional("last_error", &Stored::last_error),
                          json_required("events", &Stored::events));
}

// The feed's public host; tests and the binary's QEL_CALENDAR_URL put a loopback one in its place.
inline constexpr std::string_view kDefaultFeedBase = "https://nfs.faireconomy.media";
inline constexpr std::string_view kFeedPath = "/ff_calendar_thisweek.json";
// The calendar's own client: 30 s for a whole exchange, replies up to 16 MiB.
inline constexpr std::chrono::milliseconds kFeedTimeLimit{30'000};
inline constexpr std::size_t kFeedReplyCap = 16 * 1024 * 1024;

// <data_dir>/calendar/events.json
std::filesystem::path calendar_path(const std::filesystem::path& data_dir);

// The calendar's HTTP client (the settings above, the browser-like User-Agent).
Expected<std::shared_ptr<platform::HttpClient>, std::string> make_calendar_client(boost::asio::any_io_executor ex);

// One GET of the feed: the events in the feed's order, or the failure sentence:
// "The calendar feed did not answer ({})." / "answered with HTTP {}." / "'s reply could not be
// read ({})." / the shape sentence of parse_feed.
using FetchOutcome = Expected<std::vector<Event>, std::string>;
boost::asio::awaitable<FetchOutcome> fetch_calendar(platform::HttpClient& client,
                                                    std::string_view base_url = kDefaultFeedBase);

// The whole reply text as events (feed order, rows without a time dropped), or
// "The calendar feed changed shape and could not be read ({})." for any fault of the text.
FetchOutcome parse_feed(std::string_view text);

// A row's date as ms since 1970, or none (see the date rule in calendar.cpp).
std::optional<std::int64_t> parse_feed_date(std::string_view text);

// The held list with the fresh list merged in: an empty fresh list leaves it unchanged; else the
// held events outside [min, max] of the fresh times, then the fresh ones, sorted stably by
// at_ms and title bytes, adjacent equal (at_ms, title, country) collapsed to the first.
std::vector<Event> merge_events(std::vector<Event> held, std::vector<Event> fresh);

// The cache as stored. `missing`: the file does not exist; otherwise `why` says what is wrong.
struct LoadFault {
  bool missing = false;
  std::string why;
};
Expected<Stored, LoadFault> read_calendar(const std::filesystem::path& path);
// The cache, or the empty calendar when the file is missing, unreadable or damaged.
Stored load_calendar(const std::filesystem::path& path);

// The indented text of the cache file (keys in order, two spaces, no final line feed).
std::string calendar_text(const Stored& stored);

// Merges one fetch's outcome into the held calendar and replaces the cache file:
// "creating {}: {}", "writing {}: {}" or "replacing {}: {}" on failure; the file is then as it
// was. A cache file that exists but cannot be read or decoded is first renamed aside to
// "events.json.unreadable-{now_ms}" beside it (WARN with path and why), so no held week is
// lost without a trace; when that rename fails nothing is stored ("replacing {}: {}").
Expected<void, std::string> store_calendar(const std::filesystem::path& path, const FetchOutcome& outcome,
                                           std::int64_t now_ms);

}  // namespace qel::calendar
