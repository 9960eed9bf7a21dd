#pragma once
// The five public futures venues the funding figures come from: their base URLs, the one
// GET-and-read-JSON helper with its three failure texts, the Hyperliquid POST, the lenient
// readers of numbers that come as JSON numbers or numeric texts, and the reading of each
// venue's reply into one `VenueFunding` row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "json/reader.h"
#include "platform/http_client/http_client.h"

namespace qel::history {

// Base URLs (scheme and host, no trailing "/") of the venues' public REST endpoints.
struct VenueEndpoints {
  std::string binance = "https://fapi.binance.com";
  std::string bybit = "https://api.bybit.com";
  std::string okx = "https://www.okx.com";
  std::string bitget = "https://api.bitget.com";
  std::string hyperliquid = "https://api.hyperliquid.xyz";

  // Every venue at one base (tests point them all at one stand-in).
  static VenueEndpoints all_at(const std::string& base) { return {base, base, base, base, base}; }
};

// One venue's row of a funding poll.
struct VenueFunding {
  std::string venue;  // "binance", "bybit", "okx", "bitget" or "hyperliquid"
  double rate = 0;    // per funding interval, a fraction
  double interval_hours = 8;
  double rate_8h_pct = 0;
  double apr_pct = 0;
  std::optional<std::int64_t> next_ms;  // present only when > 0
  std::optional<double> basis_bps;
  std::optional<double> oi_btc;
};

// A row with the derived fields filled: rate_8h_pct, apr_pct and (index > 0) basis_bps.
VenueFunding make_venue_row(std::string venue, double rate, double interval_hours, std::optional<std::int64_t> next_ms,
                            std::optional<double> mark, std::optional<double> index, std::optional<double> oi_btc);

// GET of `url` read as one JSON value, or one of the texts
// "The request to {url} failed ({error}).", "The request to {url} returned HTTP 404 Not Found.",
// "The reply from {url} could not be read ({error})."
boost::asio::awaitable<Expected<Json, std::string>> get_json(platform::HttpClient& client, const std::string& url);

// POST "/info" {"type":"metaAndAssetCtxs"} to Hyperliquid at `base`; the status is not looked at.
boost::asio::awaitable<Expected<Json, std::string>> hyperliquid_request(platform::HttpClient& client,
                                                                        const std::string& base);

// A finite float from a JSON number or a decimal text ("1.", ".5", "+2", "1e-3"); none otherwise.
std::optional<double> json_f64(const Json* v);
// A signed 64-bit integer from a JSON integer or a text of an optional sign and digits.
std::optional<std::int64_t> json_int(const Json* v);
// The member `key` of an object; null for anything else or a missing key.
const Json* member(const Json* v, std::string_view key);
// The first element of a non-empty array; null otherwise.
const Json* first_element(const Json* v);

std::optional<VenueFunding> read_binance_premium(const Json& premium, const Json* open_interest);
std::optional<VenueFunding> read_bybit_ticker(const Json& tickers);
std::optional<VenueFunding> read_okx_funding(const Json& funding, const Json* open_interest);
std::optional<VenueFunding> read_bitget_funding(const Json& funding, const Json* open_interest);
std::optional<VenueFunding> read_hyperliquid_ctx(const Json& reply);

}  // namespace qel::history
