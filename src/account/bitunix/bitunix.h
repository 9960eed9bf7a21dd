#pragma once
// The client of Bitunix's signed futures REST interface for the BTCUSDT perpetual: a ladder one
// order per request (held back once an outcome is unknown), the position's TP/SL placed or
// modified, and the listing of resting TP/SL orders. Stateless; nothing is retried or logged,
// and the HTTP status is never read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/blofin/blofin.h"
#include "account/records.h"
#include "json/reader.h"

namespace qel::account {

inline constexpr std::string_view kBitunixOrderPath = "/api/v1/futures/trade/place_order";
inline constexpr std::string_view kBitunixTpslPlacePath = "/api/v1/futures/tpsl/position/place_order";
inline constexpr std::string_view kBitunixTpslModifyPath = "/api/v1/futures/tpsl/position/modify_order";
inline constexpr std::string_view kBitunixPendingTpslPath = "/api/v1/futures/tpsl/get_pending_orders";

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// hex(SHA-256(hex(SHA-256(nonce + timestamp + key + query + body)) + secret)).
std::string bitunix_sign(std::string_view api_secret, std::string_view api_key, std::string_view nonce,
                         std::string_view timestamp, std::string_view query, std::string_view body);
// Keys sorted byte-wise (stable), each written key then value, no separators.
std::string sorted_query_text(const QueryParams& params);
// key=value joined with "&", in the given order.
std::string query_string(const QueryParams& params);
// The timestamp and the first 24 ASCII letters and digits of the label.
std::string bitunix_nonce(std::int64_t timestamp, std::string_view label);
// api-key, sign, nonce, timestamp, language, Content-Type, appended in that order.
void bitunix_signed_headers(platform::HttpRequest& request, const VenueCredentials& credentials,
                            std::string_view nonce, std::string_view timestamp, std::string_view query,
                            std::string_view body);

Json bitunix_order_body(const OrderRung& rung);
boost::asio::awaitable<std::vector<OrderOutcome>> bitunix_place_ladder(HttpClientPtr client, std::string base_url,
                                                                       VenueCredentials credentials,
                                                                       std::vector<OrderRung> rungs, std::int64_t now_ms);
OrderOutcome read_bitunix_answer(std::string_view text, std::string_view client_id);

struct BitunixTakeProfit {
  std::string price;
  bool on_last = true;
};
Json bitunix_stop_body(std::string_view symbol, std::string_view position_id, std::string_view stop, bool stop_on_last,
                       const std::optional<BitunixTakeProfit>& take_profit);
boost::asio::awaitable<OrderOutcome> bitunix_set_stop(HttpClientPtr client, std::string base_url,
                                                      VenueCredentials credentials, std::string symbol,
                                                      std::optional<std::string> position_id, std::string stop,
                                                      bool stop_on_last, std::optional<BitunixTakeProfit> take_profit,
                                                      bool modify, std::string client_id, std::int64_t now_ms);

boost::asio::awaitable<ProtectiveOrderRead> bitunix_pending_stops(HttpClientPtr client, std::string base_url,
                                                                  VenueCredentials credentials, std::string symbol,
                                                                  std::string position_id, std::int64_t now_ms);
ProtectiveOrderRead read_bitunix_pending_stops(std::string_view text, std::string_view position_id);

// The root's code as text: a string unchanged (even empty), an integer in decimal, else "?".
std::string code_text(const Json& root);
// A string unchanged, an integer in decimal, else none.
std::optional<std::string> json_id_text(const Json& value);
// False only when the member is a string equal to "MARK_PRICE" ignoring ASCII case.
bool trigger_is_last(const Json& row, std::string_view member);
// slQty when a number, else tpQty.
std::optional<double> stop_quantity(const Json& row);

// The signed requests of the account reads (position listing).
platform::HttpRequest bitunix_signed_get(const std::string& base_url, const VenueCredentials& credentials,
                                         std::string_view path, const QueryParams& params, std::int64_t timestamp,
                                         std::string_view label);

}  // namespace qel::account
