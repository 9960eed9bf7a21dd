#pragma once
// The funding-rate history of Binance and Bybit, walked backwards page by page, and the funding
// answer of GET "/api/funding": the newest poll from memory and that history, cached for 1800 s.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "json/writer.h"
#include "server/history/state.h"
#include "server/http/response.h"

namespace qel::history {

struct FundingRateRow {
  std::int64_t t = 0;       // ms
  double rate_8h_pct = 0;   // the venue's rate × 100
};

// One venue's walk: endpoint and first page, the rows that let it go on, the page cap.
struct FundingWalk {
  std::string first_page_url;  // base + path + query
  enum class Reader { Binance, Bybit } reader = Reader::Binance;
  std::size_t go_on_rows = 500;
  int max_pages = 24;
};
FundingWalk binance_funding_walk(const VenueEndpoints& v);
FundingWalk bybit_funding_walk(const VenueEndpoints& v);

std::vector<FundingRateRow> binance_funding_rows(const Json& reply);
std::vector<FundingRateRow> bybit_funding_rows(const Json& reply);
// Sorted, one row per t (the first fetched kept), or the failing request's text.
boost::asio::awaitable<Expected<std::vector<FundingRateRow>, std::string>> walk_funding_pages(
    platform::HttpClient& client, const FundingWalk& walk);
void funding_rows_json(JsonWriter& w, const std::vector<FundingRateRow>& rows);
// {"binance": rows, "bybit": rows, "errors": texts} as JSON text; both walks run together.
boost::asio::awaitable<std::string> fetch_funding_history(platform::HttpClient& client, const VenueEndpoints& v);

// The fixed "unit" text of the answer.
inline constexpr std::string_view kFundingUnit =
    "Funding is in percent per 8 hours, with hourly venues scaled to 8 hours. APR is that rate times 3 "
    "times 365. Basis is in basis points of the mark price over the index.";

// The funding answer as JSON text.
boost::asio::awaitable<std::string> funding_route(HistoryState& state);
// GET "/api/funding": 200 with the answer; any query is ignored.
boost::asio::awaitable<http::Response> get_funding(HistoryState& state);

}  // namespace qel::history
