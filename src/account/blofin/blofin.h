#pragma once
// The client of Blofin's signed private REST interface for the USDT-margined bitcoin
// perpetual: a ladder as one batch request, the TP/SL order replaced to move it, and the
// listing of resting TP/SL orders. Stateless; nothing is retried or logged, and the HTTP status
// is never read: outcomes come from the answer text, and an answer that does not settle one is
// Unknown.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "account/records.h"
#include "json/reader.h"
#include "platform/http_client/http_client.h"

namespace qel::account {

inline constexpr std::string_view kBlofinBatchPath = "/api/v1/trade/batch-orders";
inline constexpr std::string_view kBlofinTpslPath = "/api/v1/trade/order-tpsl";
inline constexpr std::string_view kBlofinCancelTpslPath = "/api/v1/trade/cancel-tpsl";
inline constexpr std::string_view kBlofinPendingTpslPath = "/api/v1/trade/orders-tpsl-pending";
inline constexpr std::string_view kBlofinUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";

using HttpClientPtr = std::shared_ptr<platform::HttpClient>;

// Base64 of the lower-case hex of HMAC-SHA256(secret, path + method + timestamp + nonce + body):
// 88 characters.
std::string blofin_sign(std::string_view api_secret, std::string_view path, std::string_view method,
                        std::string_view timestamp, std::string_view nonce, std::string_view body);

// The seven headers of a signed request, in order (nonce: timestamp, "-", label).
platform::HeaderList blofin_headers(const VenueCredentials& credentials, std::string_view path,
                                    std::string_view method, std::int64_t timestamp, std::string_view label,
                                    std::string_view body);

// One signed POST; the answer read as a TP/SL answer. Transport failure: Unknown.
boost::asio::awaitable<OrderOutcome> blofin_signed_post(HttpClientPtr client, std::string base_url,
                                                        VenueCredentials credentials, std::string path,
                                                        std::string body, std::string label, std::int64_t timestamp);

Json blofin_order_object(const OrderRung& rung, const std::optional<std::string>& broker_id);

// One outcome per rung, in ladder order; the whole ladder in one signed batch request.
boost::asio::awaitable<std::vector<OrderOutcome>> blofin_place_batch(HttpClientPtr client, std::string base_url,
                                                                     VenueCredentials credentials,
                                                                     std::vector<OrderRung> rungs, std::int64_t now_ms);
std::vector<OrderOutcome> read_blofin_batch_answer(std::string_view text, const std::vector<OrderRung>& rungs);
OrderOutcome read_blofin_order_result(const Json& entry, std::string_view client_id);

Json blofin_stop_body(std::string_view instrument, bool buy, std::string_view size, std::string_view stop,
                      const std::optional<std::string>& take_profit, std::string_view client_id);
OrderOutcome read_blofin_stop_answer(std::string_view text);

// Cancels the resting TP/SL (when one is given), then places the new one at now_ms + 1.
boost::asio::awaitable<OrderOutcome> blofin_replace_stop(HttpClientPtr client, std::string base_url,
                                                         VenueCredentials credentials, std::string instrument, bool buy,
                                                         std::string size, std::string stop,
                                                         std::optional<std::string> take_profit, std::string client_id,
                                                         std::optional<std::string> resting_id, std::int64_t now_ms);

boost::asio::awaitable<ProtectiveOrderRead> blofin_pending_stops(HttpClientPtr client, std::string base_url,
                                                                 VenueCredentials credentials, std::string instrument,
                                                                 std::int64_t now_ms);
ProtectiveOrderRead read_blofin_pending_stops(std::string_view text);

// First four, "…", last four of the trimmed key (12 characters or more); else "••••".
std::string mask_api_key(std::string_view key);

// The prefix of a placement that failed after the resting stop was cancelled.
inline constexpr std::string_view kStopCancelledPrefix =
    "The resting stop was cancelled, so the position may have no stop at the venue now: ";

// The failure text of a request that did not complete (never empty).
std::string failure_text(const platform::HttpFailure& failure);

}  // namespace qel::account
