/*
 * Fetches two venues' funding-rate history by walking pages backwards in time and builds the JSON
 * of the funding answer. walk_funding_pages repeats a venue's first-page URL with an endTime just
 * below the earliest row seen, until a page comes back short or the page cap is reached.
 * fetch_funding_history runs both walks at once and writes their rows and errors. funding_route
 * joins the newest in-memory snapshot with that history text, which is fetched again under the
 * cache lock once it is older than 1800 s.
 */
#include "server/history/funding_history.h"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qel::history {

namespace {

// A missing or non-array list gives no rows; entries that are not objects or lack the time or the
// rate are skipped. The stable sort keeps reply order among equal times, which the later unique
// relies on.
std::vector<FundingRateRow> rows_of(const Json* list, std::string_view time_key) {
  std::vector<FundingRateRow> out;
  if (!list || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    auto t = json_int(member(&e, time_key));
    if (!t) continue;
    auto rate = json_f64(member(&e, "fundingRate"));
    if (!rate) continue;
    out.push_back({*t, *rate * 100.0});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  return out;
}

}  // namespace

FundingWalk binance_funding_walk(const VenueEndpoints& v) {
  // Asks for 1000 rows a page but goes on whenever at least 500 came, for up to 24 pages; Bybit's
  // walk goes on only after a full page of 200, for up to 72.
  return {v.binance + "/fapi/v1/fundingRate?symbol=BTCUSDT&limit=1000", FundingWalk::Reader::Binance, 500, 24};
}
FundingWalk bybit_funding_walk(const VenueEndpoints& v) {
  return {v.bybit + "/v5/market/funding/history?category=linear&symbol=BTCUSDT&limit=200", FundingWalk::Reader::Bybit,
          200, 72};
}

std::vector<FundingRateRow> binance_funding_rows(const Json& reply) { return rows_of(&reply, "fundingTime"); }
std::vector<FundingRateRow> bybit_funding_rows(const Json& reply) {
  // Bybit's rows sit under result.list.
  return rows_of(member(member(&reply, "result"), "list"), "fundingRateTimestamp");
}

boost::asio::awaitable<Expected<std::vector<FundingRateRow>, std::string>> walk_funding_pages(
    platform::HttpClient& client, const FundingWalk& walk) {
  std::vector<FundingRateRow> rows;
  std::optional<std::int64_t> end;
  for (int page = 0; page < walk.max_pages; ++page) {
    std::string url = walk.first_page_url;
    if (end) url += "&endTime=" + std::to_string(*end);
    auto reply = co_await get_json(client, url);
    if (!reply) co_return unexpected(std::move(reply.error()));
    auto got = walk.reader == FundingWalk::Reader::Binance ? binance_funding_rows(*reply) : bybit_funding_rows(*reply);
    rows.insert(rows.end(), got.begin(), got.end());
    // With these walks' thresholds of 500 and 200, an empty page always stops here, so front()
    // below always has a row.
    if (got.size() < walk.go_on_rows) break;
    // got is sorted, so front is its earliest row; the next endTime is 1 ms earlier so that row is
    // not fetched again, and the minimum is left as it is rather than overflowing.
    const std::int64_t earliest = got.front().t;
    end = earliest == std::numeric_limits<std::int64_t>::min() ? earliest : earliest - 1;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.t < b.t; });
  // Duplicates across page edges are dropped; after the stable sort the row fetched first for each
  // t is the one kept.
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.t == b.t; }),
             rows.end());
  co_return rows;
}

void funding_rows_json(JsonWriter& w, const std::vector<FundingRateRow>& rows) {
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.field("t", r.t);
    w.field("rate_8h_pct", r.rate_8h_pct);
    w.end_object();
  }
  w.end_array();
}

boost::asio::awaitable<std::string> fetch_funding_history(platform::HttpClient& client, const VenueEndpoints& v) {
  using namespace boost::asio::experimental::awaitable_operators;
  const FundingWalk bn = binance_funding_walk(v);
  const FundingWalk by = bybit_funding_walk(v);
  // Both walks are awaited together and return their failures as values, so one venue's failure
  // still leaves the other's rows.
  auto [binance, bybit] = co_await (walk_funding_pages(client, bn) && walk_funding_pages(client, by));
  std::string out;
  JsonWriter w(out, history_json_options());
  const std::vector<FundingRateRow> none;
  w.begin_object();
  w.key("binance");
  // A failed venue gets an empty array, and its error text goes into "errors".
  funding_rows_json(w, binance ? *binance : none);
  w.key("bybit");
  funding_rows_json(w, bybit ? *bybit : none);
  w.key("errors");
  w.begin_array();
  if (!binance) w.value(binance.error());
  if (!bybit) w.value(bybit.error());
  w.end_array();
  w.end_object();
  co_return out;
}

boost::asio::awaitable<std::string> funding_route(HistoryState& state) {
  // The clock is read before waiting on the cache, so the age is measured from when the request
  // began.
  const std::int64_t now_ms = state.clocks.wall_ms();
  std::optional<FundingSnapshot> current;
  {
    auto held = state.funding_latest->lock();
    // A broken lock leaves no current snapshot, and the answer reports it as unavailable.
    if (!held.broken()) current = *held;
  }
  std::string history;
  {
    auto cache = co_await state.funding_history_cache.lock();
    // The lock is held across the fetch, so requests that arrive meanwhile wait and reuse the
    // result. fetch_funding_history always gives text, so a text that lists errors is cached for
    // the full 1800 s too.
    if (!*cache || !is_fresh((*cache)->filled_at, state.clocks.monotonic(), std::chrono::seconds(1800))) {
      std::string fetched = co_await fetch_funding_history(*state.web_client, state.venues);
      *cache = FundingHistoryEntry{state.clocks.monotonic(), std::move(fetched)};
    }
    history = (*cache)->history;
  }
  std::string out;
  JsonWriter w(out, history_json_options());
  w.begin_object();
  w.field("available", current.has_value());
  w.field("measured", false);
  w.field("unit", kFundingUnit);
  if (current) {
    std::int64_t age = 0;
    // On overflow the age saturates: a negative at_ms means now − at_ms overflowed upward.
    if (__builtin_sub_overflow(now_ms, current->at_ms, &age)) {
      age = current->at_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    w.field("age_ms", age);
    w.key("current");
    write_json(w, *current);
  } else {
    w.key("age_ms");
    w.null();
    w.key("current");
    w.null();
  }
  w.key("history");
  // The cached history is already JSON text and is inserted without being parsed again.
  w.raw_value(history);
  w.end_object();
  co_return out;
}

boost::asio::awaitable<http::Response> get_funding(HistoryState& state) {
  co_return http::Response::json(200, co_await funding_route(state));
}

}  // namespace qel::history
