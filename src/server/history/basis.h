#pragma once
// GET "/api/basis": the basis of the BTCUSDT perpetual over its index as bars, from Binance's
// premium-index klines of the coarsest interval that divides the chart timeframe. The newest
// 1500 klines come fresh (answers kept 60 s per interval); older klines are paged back up to
// 20000 in all and kept 1800 s.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "server/history/state.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace qel::history {

inline constexpr std::string_view kBasisSource = "Binance BTCUSDT premium index (mark over index), basis points";
inline constexpr std::size_t kKlinePage = 1500;
inline constexpr std::size_t kKlineCap = 20000;

// The venue interval of a timeframe text ("45m" -> "15m", "W" -> "1d", "10s" -> "1m").
std::string basis_interval(std::string_view timeframe);
// Seconds of the twelve interval texts; none for any other text.
std::optional<std::int64_t> interval_seconds(std::string_view interval);
// The next acceptable kline at or after `it` (advancing it past what it used), or none.
std::optional<BasisRow> next_kline_row(Json::const_iterator& it, Json::const_iterator end);
// Every acceptable kline of a reply, in its order; none when the reply is not an array.
std::vector<BasisRow> basis_rows(const Json& reply);
// The kline request URL; endTime only for older pages.
std::string kline_url(const VenueEndpoints& v, std::string_view interval, std::optional<std::int64_t> end_ms);

// The answer for a timeframe text, as JSON text.
boost::asio::awaitable<std::string> basis_answer(HistoryState& state, std::string_view timeframe);
// The handler: query key "timeframe" (default "15m"); 400 for a query that cannot be decoded.
boost::asio::awaitable<http::Response> get_basis(HistoryState& state, const http::Request& req);

}  // namespace qel::history
