/*
 * Builds, signs and sends requests to Bitunix's futures interface, and turns the JSON replies into
 * order outcomes and TP/SL reads. Every request is signed by bitunix_signed_headers from a nonce
 * made of the timestamp and a label. That same nonce and timestamp also go into the headers, so
 * the nonce has to be built before signing. POSTs sign their dumped JSON body with an empty query;
 * GETs sign the sorted query text with an empty body. A transport failure becomes an unknown
 * outcome or an unreadable read, and otherwise only the reply body is examined.
 */
#include "account/bitunix/bitunix.h"

#include <algorithm>
#include <limits>

#include "account/blofin/answers.h"
#include "core/base64.h"
#include "core/sha256.h"

namespace qel::account {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kBtc = "BTC";

// Compact dump; error_handler_t::replace puts replacement characters in place of invalid UTF-8
// instead of throwing, so a malformed symbol or client id still yields a body.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Adds a rung's index to the timestamp, saturating at the int64 maximum; e.g. t = max - 1, i = 3:
// max - t = 1 < 3, so the result is max rather than an overflow.
std::int64_t plus(std::int64_t t, std::size_t i) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::uint64_t>(max - t) < i ? max : t + static_cast<std::int64_t>(i);
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Signs with an empty query because the payload is the body. The nonce is the timestamp followed
// by the client id's letters and digits. A failed send is unknown, not refused, since the order
// may have reached the venue; any received body, whatever its status, is judged by
// read_bitunix_answer.
awaitable<OrderOutcome> bitunix_post(HttpClientPtr client, std::string base_url, VenueCredentials credentials,
                                     std::string path, std::string body, std::int64_t timestamp,
                                     std::string client_id) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = base_url + path;
  const std::string nonce = bitunix_nonce(timestamp, client_id);
  bitunix_signed_headers(req, credentials, nonce, std::to_string(timestamp), "", body);
  // Moved only after signing, which reads the body through a view.
  req.body = std::move(body);
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return OrderOutcome::unknown(failure_text(reply.error()));
  co_return read_bitunix_answer(reply->body, client_id);
}

}  // namespace

std::string bitunix_sign(std::string_view api_secret, std::string_view api_key, std::string_view nonce,
                         std::string_view timestamp, std::string_view query, std::string_view body) {
  std::string first;
  first.append(nonce).append(timestamp).append(api_key).append(query).append(body);
  std::string second = hex_lower(sha256(first));
  second.append(api_secret);
  return hex_lower(sha256(second));
}

std::string sorted_query_text(const QueryParams& params) {
  QueryParams sorted = params;
  // Stable, so repeated keys keep their given order; e.g. {symbol: BTCUSDT, positionId: 7} gives
  // "positionId7symbolBTCUSDT".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) out.append(k).append(v);
  return out;
}

// Empty params give an empty string; {positionId: 7, symbol: BTCUSDT} gives
// "positionId=7&symbol=BTCUSDT". Values are written as given, with no encoding.
std::string query_string(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out.append(k).append("=").append(v);
  }
  return out;
}

// E.g. timestamp 1700000000000 and label "ab-c_1" give "1700000000000abc1"; skipped characters do
// not count toward the 24 kept.
std::string bitunix_nonce(std::int64_t timestamp, std::string_view label) {
  std::string out = std::to_string(timestamp);
  int kept = 0;
  for (char c : label) {
    if (kept == 24) break;
    if (ascii_alnum(c)) {
      out.push_back(c);
      ++kept;
    }
  }
  return out;
}

void bitunix_signed_headers(platform::HttpRequest& request, const VenueCredentials& credentials,
                            std::string_view nonce, std::string_view timestamp, std::string_view query,
                            std::string_view body) {
  auto& h = request.headers;
  h.emplace_back("api-key", credentials.api_key);
  // The signature covers the same nonce and timestamp placed in the next two headers; passing
  // different values to the signer would make the venue reject the request.
  h.emplace_back("sign", bitunix_sign(credentials.api_secret, credentials.api_key, nonce, timestamp, query, body));
  h.emplace_back("nonce", std::string(nonce));
  h.emplace_back("timestamp", std::string(timestamp));
  h.emplace_back("language", "en-US");
  h.emplace_back("Content-Type", "application/json");
}

Json bitunix_order_body(const OrderRung& rung) {
  Json o = Json::object();
  o["symbol"] = rung.symbol;
  o["qty"] = rung.size;
  o["price"] = rung.price;
  // Any side other than Buy is sent as SELL.
  o["side"] = rung.side == OrderSide::Buy ? "BUY" : "SELL";
  // Reduce-only rungs close without naming a position id; the venue refuses them when it
  // wants one, which is safe.
  o["tradeSide"] = rung.reduce_only ? "CLOSE" : "OPEN";
  o["orderType"] = "LIMIT";
  o["effect"] = rung.ioc ? "IOC" : "GTC";
  o["clientId"] = rung.client_id;
  o["reduceOnly"] = rung.reduce_only;
  return o;
}

awaitable<std::vector<OrderOutcome>> bitunix_place_ladder(HttpClientPtr client, std::string base_url,
                                                          VenueCredentials credentials, std::vector<OrderRung> rungs,
                                                          std::int64_t now_ms) {
  std::vector<OrderOutcome> out;
  out.reserve(rungs.size());
  bool held = false;
  // Rungs are sent one at a time in order, each awaited before the next, and the result has
  // exactly one outcome per rung in the same order. A wrong size unit blocks only that rung; a
  // refusal does not hold the rest.
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    const OrderRung& rung = rungs[i];
    if (held) {
      out.push_back(OrderOutcome::blocked(
          "The outcome of an earlier rung is unknown, so the rest of the ladder was held back to avoid doubling the "
          "position."));
      continue;
    }
    if (rung.size_unit != kBtc) {
      out.push_back(OrderOutcome::blocked("This order is sized in " + rung.size_unit + " but Bitunix expects " +
                                          std::string(kBtc) + ". It was built for another venue."));
      continue;
    }
    OrderOutcome o = co_await bitunix_post(client, base_url, credentials, std::string(kBitunixOrderPath),
                                           dump(bitunix_order_body(rung)), plus(now_ms, i), rung.client_id);
    // Only an unknown outcome holds later rungs, because a rung that may have been placed could be
    // doubled by the next one.
    if (o.is_unknown()) held = true;
    out.push_back(std::move(o));
  }
  co_return out;
}

OrderOutcome read_bitunix_answer(std::string_view text, std::string_view client_id) {
  // The order of these checks matters: HTML, then unparseable text, then a missing code are all
  // unknown; only a code other than "0" counts as a refusal.
  if (is_html_answer(text)) return OrderOutcome::unknown(std::string(kHtmlInsteadOfJson));
  auto root = read_json(answer_after_space(text));
  if (!root) return OrderOutcome::unknown(unreadable_detail(text));
  const auto code = result_code(*root);
  // No result code is no verdict.
  if (!code) return OrderOutcome::unknown(std::string(kNoResultCode));
  if (*code != "0") return OrderOutcome::refused(*code, json_message(*root));
  // A missing data member becomes null, which carries no orderId, so that reply ends as unknown
  // below.
  const Json& data = root->contains("data") ? (*root)["data"] : Json();
  const std::string* id = json_string(data, "orderId");
  if (id && !id->empty()) {
    const std::string* cid = json_string(data, "clientId");
    // The venue's echoed clientId wins; the id that was sent is used only when the reply omits it.
    return OrderOutcome::accepted(*id, cid ? *cid : std::string(client_id));
  }
  return OrderOutcome::unknown("the venue reported success but returned no order id");
}

Json bitunix_stop_body(std::string_view symbol, std::string_view position_id, std::string_view stop, bool stop_on_last,
                       const std::optional<BitunixTakeProfit>& take_profit) {
  Json o = Json::object();
  o["symbol"] = std::string(symbol);
  o["positionId"] = std::string(position_id);
  // The stop price is passed through as the caller's text, not reformatted.
  o["slPrice"] = std::string(stop);
  o["slStopType"] = stop_on_last ? "LAST_PRICE" : "MARK_PRICE";
  if (take_profit) {
    o["tpPrice"] = take_profit->price;
    o["tpStopType"] = take_profit->on_last ? "LAST_PRICE" : "MARK_PRICE";
  }
  return o;
}

awaitable<OrderOutcome> bitunix_set_stop(HttpClientPtr client, std::string base_url, VenueCredentials credentials,
                                         std::string symbol, std::optional<std::string> position_id, std::string stop,
                                         bool stop_on_last, std::optional<BitunixTakeProfit> take_profit, bool modify,
                                         std::string client_id, std::int64_t now_ms) {
  // Without a position id nothing is sent, and the outcome is blocked rather than unknown, since
  // no order can exist.
  if (!position_id)
    co_return OrderOutcome::blocked(
        "The venue reported no positionId for this position, and Bitunix attaches the stop to it, so nothing was "
        "sent.");
  const std::string_view path = modify ? kBitunixTpslModifyPath : kBitunixTpslPlacePath;
  co_return co_await bitunix_post(client, base_url, credentials, std::string(path),
                                  dump(bitunix_stop_body(symbol, *position_id, stop, stop_on_last, take_profit)), now_ms,
                                  client_id);
}

platform::HttpRequest bitunix_signed_get(const std::string& base_url, const VenueCredentials& credentials,
                                         std::string_view path, const QueryParams& params, std::int64_t timestamp,
                                         std::string_view label) {
  platform::HttpRequest req;
  req.method = "GET";
  // The URL keeps the caller's parameter order, while the signature below uses the sorted
  // key/value text; with an empty body the signature covers nonce, timestamp, key and that text.
  req.url = base_url + std::string(path) + "?" + query_string(params);
  bitunix_signed_headers(req, credentials, bitunix_nonce(timestamp, label), std::to_string(timestamp),
                         sorted_query_text(params), "");
  return req;
}

awaitable<ProtectiveOrderRead> bitunix_pending_stops(HttpClientPtr client, std::string base_url,
                                                     VenueCredentials credentials, std::string symbol,
                                                     std::string position_id, std::int64_t now_ms) {
  const QueryParams params = {{"positionId", position_id}, {"symbol", symbol}};
  platform::HttpRequest req = bitunix_signed_get(base_url, credentials, kBitunixPendingTpslPath, params, now_ms, "tpsl");
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return ProtectiveOrderRead::unreadable(failure_text(reply.error()));
  co_return read_bitunix_pending_stops(reply->body, position_id);
}

namespace {

// True for a JSON number, or for a string that json_f64 can parse; a missing member or a
// non-object row is false.
bool numeric_member(const Json& row, std::string_view member) {
  if (!row.is_object()) return false;
  auto it = row.find(member);
  if (it == row.end()) return false;
  if (it->is_number()) return true;
  return it->is_string() && json_f64(row, member).has_value();
}

// Zero and negative prices count as absent, so a 0 placeholder does not read as a stop at price 0.
std::optional<double> positive(std::optional<double> v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

}  // namespace

ProtectiveOrderRead read_bitunix_pending_stops(std::string_view text, std::string_view position_id) {
  if (is_html_answer(text)) return ProtectiveOrderRead::unreadable("the venue returned an HTML page rather than the API");
  auto root = read_json(answer_after_space(text));
  if (!root) return ProtectiveOrderRead::unreadable("the TP/SL listing was not JSON");
  // A missing or odd code reads as "?", which is not "0", so such a reply is unreadable rather
  // than empty.
  const std::string code = code_text(*root);
  if (code != "0") return ProtectiveOrderRead::unreadable(code + ": " + json_message(*root));
  const Json* data = nullptr;
  if (root->is_object()) {
    auto it = root->find("data");
    if (it != root->end()) data = &*it;
  }
  const Json* list = nullptr;
  // data may be an object holding orderList or the list itself.
  if (data && data->is_object()) {
    auto it = data->find("orderList");
    if (it != data->end() && it->is_array()) list = &*it;
  } else if (data && data->is_array()) {
    list = data;
  }
  if (!list) {
    // An absent or null data means no resting TP/SL; any other shape without a list is unreadable.
    if (!data || data->is_null()) return ProtectiveOrderRead::none();
    return ProtectiveOrderRead::unreadable("the TP/SL listing carried no list");
  }
  // The first row whose positionId text matches and that has a numeric slPrice or tpPrice is
  // returned; later matches are ignored. Rows with neither price are skipped.
  for (const Json& row : *list) {
    const Json pid = row.is_object() && row.contains("positionId") ? row["positionId"] : Json();
    if (json_id_text(pid).value_or("") != position_id) continue;
    if (!numeric_member(row, "slPrice") && !numeric_member(row, "tpPrice")) continue;
    const Json id = row.contains("id") ? row["id"] : Json();
    const auto order_id = json_id_text(id);
    // A matching row without an id is unreadable, because an order that cannot be named cannot be
    // modified.
    if (!order_id || order_id->empty()) return ProtectiveOrderRead::unreadable("a TP/SL row carried no `id`");
    ProtectiveOrder o;
    o.order_id = *order_id;
    o.stop = positive(json_f64(row, "slPrice"));
    o.stop_trigger = trigger_is_last(row, "slStopType") ? TriggerKind::Last : TriggerKind::Mark;
    o.take_profit = positive(json_f64(row, "tpPrice"));
    o.take_profit_trigger = trigger_is_last(row, "tpStopType") ? TriggerKind::Last : TriggerKind::Mark;
    o.size = stop_quantity(row);
    return ProtectiveOrderRead::order(std::move(o));
  }
  return ProtectiveOrderRead::none();
}

std::string code_text(const Json& root) {
  if (!root.is_object()) return "?";
  auto it = root.find("code");
  if (it == root.end()) return "?";
  if (it->is_string()) return it->get<std::string>();
  // E.g. integer 0 gives "0", so numeric and string zero codes compare alike.
  if (auto i = json_as_i64(*it)) return std::to_string(*i);
  return "?";
}

std::optional<std::string> json_id_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (auto i = json_as_i64(value)) return std::to_string(*i);
  return std::nullopt;
}

bool trigger_is_last(const Json& row, std::string_view member) {
  const std::string* s = json_string(row, member);
  // A missing member, a non-string, or any length other than ten is treated as Last. E.g.
  // "mark_price" is uppercased to MARK_PRICE and gives false.
  if (!s || s->size() != 10) return true;
  std::string up = *s;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up != "MARK_PRICE";
}

std::optional<double> stop_quantity(const Json& row) {
  // The stop's own quantity is preferred; tpQty is read only when slQty is missing or not numeric.
  if (auto q = json_f64(row, "slQty")) return q;
  return json_f64(row, "tpQty");
}

}  // namespace qel::account
