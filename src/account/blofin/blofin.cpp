/*
 * Builds, signs and sends Blofin private REST requests and turns their answers into OrderOutcome
 * or ProtectiveOrderRead values. Each request goes through blofin_request, which attaches the
 * headers from blofin_headers and blofin_sign. Each sender awaits the shared HttpClient once per
 * request and passes the body text to a reader that needs no network: read_blofin_batch_answer,
 * read_blofin_stop_answer or read_blofin_pending_stops. No state is kept between calls.
 * blofin_replace_stop chains two requests: it cancels the resting TP/SL before placing the new one
 * and marks failures that follow a cancellation.
 */
#include "account/blofin/blofin.h"

#include <limits>

#include "account/blofin/answers.h"
#include "core/base64.h"
#include "core/sha256.h"
#include "core/text.h"

namespace qel::account {
namespace {

using boost::asio::awaitable;

// The only size unit a ladder may carry here. It is compared exactly, so "Contracts" would block
// the batch.
constexpr std::string_view kContracts = "contracts";

// Compact JSON. Invalid UTF-8 in strings is replaced rather than throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Saturates at the largest value instead of overflowing signed arithmetic.
std::int64_t plus_one(std::int64_t t) { return t == std::numeric_limits<std::int64_t>::max() ? t : t + 1; }

platform::HttpRequest blofin_request(const std::string& base_url, const VenueCredentials& credentials,
                                     std::string_view method, std::string_view path, std::string body,
                                     std::string_view label, std::int64_t timestamp) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = base_url + std::string(path);
  // The headers are built from body before it is moved into the request, so the signed text and
  // the sent text are the same bytes. Swapping these two lines would sign an empty body.
  req.headers = blofin_headers(credentials, path, method, timestamp, label, body);
  req.body = std::move(body);
  return req;
}

}  // namespace

std::string failure_text(const platform::HttpFailure& failure) {
  // An empty failure text is replaced, so messages that embed it never show an empty cause.
  return failure.text.empty() ? std::string("the request failed") : failure.text;
}

std::string blofin_sign(std::string_view api_secret, std::string_view path, std::string_view method,
                        std::string_view timestamp, std::string_view nonce, std::string_view body) {
  std::string prehash;
  prehash.reserve(path.size() + method.size() + timestamp.size() + nonce.size() + body.size());
  // The parts are joined with no separators, in this order. The path includes any query string, as
  // blofin_pending_stops passes it.
  prehash.append(path).append(method).append(timestamp).append(nonce).append(body);
  // The Base64 encodes the hex text, not the raw 32-byte digest.
  return encode_base64(hex_lower(hmac_sha256(api_secret, prehash)));
}

platform::HeaderList blofin_headers(const VenueCredentials& credentials, std::string_view path,
                                    std::string_view method, std::int64_t timestamp, std::string_view label,
                                    std::string_view body) {
  const std::string ts = std::to_string(timestamp);
  // For example, timestamp 1000 and label "abc" give the nonce "1000-abc". Two requests with the
  // same timestamp and label get the same nonce.
  const std::string nonce = ts + "-" + std::string(label);
  platform::HeaderList h;
  h.emplace_back("ACCESS-KEY", credentials.api_key);
  h.emplace_back("ACCESS-SIGN", blofin_sign(credentials.api_secret, path, method, ts, nonce, body));
  h.emplace_back("ACCESS-TIMESTAMP", ts);
  h.emplace_back("ACCESS-NONCE", nonce);
  h.emplace_back("ACCESS-PASSPHRASE", credentials.passphrase);
  h.emplace_back("Content-Type", "application/json");
  h.emplace_back("User-Agent", std::string(kBlofinUserAgent));
  return h;
}

awaitable<OrderOutcome> blofin_signed_post(HttpClientPtr client, std::string base_url, VenueCredentials credentials,
                                           std::string path, std::string body, std::string label,
                                           std::int64_t timestamp) {
  platform::HttpRequest req = blofin_request(base_url, credentials, "POST", path, std::move(body), label, timestamp);
  auto reply = co_await client->send(std::move(req));
  // A transport failure leaves the verdict open, so it is Unknown, not Refused.
  if (!reply) co_return OrderOutcome::unknown(failure_text(reply.error()));
  // Every signed POST is read as a TP/SL answer, including the cancellation in
  // blofin_replace_stop.
  co_return read_blofin_stop_answer(reply->body);
}

Json blofin_order_object(const OrderRung& rung, const std::optional<std::string>& broker_id) {
  Json o = Json::object();
  o["instId"] = rung.symbol;
  // Every order goes out in cross margin and net position mode. These are fixed, not taken from
  // the rung.
  o["marginMode"] = "cross";
  o["positionSide"] = "net";
  o["side"] = rung.side == OrderSide::Buy ? "buy" : "sell";
  // "ioc" replaces "limit" as the order type. The price is sent either way.
  o["orderType"] = rung.ioc ? "ioc" : "limit";
  o["price"] = rung.price;
  o["size"] = rung.size;
  o["clientOrderId"] = rung.client_id;
  // Sent as the strings "true" or "false", not as JSON booleans.
  o["reduceOnly"] = rung.reduce_only ? "true" : "false";
  if (broker_id) o["brokerId"] = *broker_id;
  return o;
}

awaitable<std::vector<OrderOutcome>> blofin_place_batch(HttpClientPtr client, std::string base_url,
                                                        VenueCredentials credentials, std::vector<OrderRung> rungs,
                                                        std::int64_t now_ms) {
  // All rungs are checked before anything is sent, so one rung in the wrong unit blocks the whole
  // ladder. An empty ladder passes and sends an empty array.
  for (const OrderRung& r : rungs) {
    if (r.size_unit != kContracts) {
      const std::string reason = "A rung is sized in " + r.size_unit + " but Blofin expects " +
                                 std::string(kContracts) + ". The ladder was built for another venue.";
      co_return std::vector<OrderOutcome>(rungs.size(), OrderOutcome::blocked(reason));
    }
  }
  Json body = Json::array();
  for (const OrderRung& r : rungs) body.push_back(blofin_order_object(r, credentials.broker_id));
  // The first rung's client id labels the nonce. An empty ladder uses "batch".
  const std::string label = rungs.empty() ? std::string("batch") : rungs.front().client_id;
  platform::HttpRequest req =
      blofin_request(base_url, credentials, "POST", kBlofinBatchPath, dump(body), label, now_ms);
  auto reply = co_await client->send(std::move(req));
  if (!reply) {
    // A non-zero status means the venue answered but the body could not be taken; a zero status
    // keeps the transport's own text. Either way every rung is Unknown, because the orders may
    // have been placed.
    const std::string detail =
        reply.error().status != 0 ? std::string("the response body could not be read") : failure_text(reply.error());
    co_return std::vector<OrderOutcome>(rungs.size(), OrderOutcome::unknown(detail));
  }
  co_return read_blofin_batch_answer(reply->body, rungs);
}

std::vector<OrderOutcome> read_blofin_batch_answer(std::string_view text, const std::vector<OrderRung>& rungs) {
  const auto all = [&](OrderOutcome o) { return std::vector<OrderOutcome>(rungs.size(), o); };
  // An HTML page is checked first: nothing about the orders can be concluded from it.
  if (is_html_answer(text))
    return all(OrderOutcome::unknown("the venue's edge returned an HTML page rather than JSON"));
  auto root = read_json(answer_after_space(text));
  if (!root) return all(OrderOutcome::unknown("unreadable response"));
  const auto code = result_code(*root);
  const Json* data = nullptr;
  if (root->is_object()) {
    auto it = root->find("data");
    if (it != root->end()) data = &*it;
  }
  // A non-empty data array is read as per-order results even when the top-level code is absent or
  // not "0", so each row's own code decides. For example, code "1" with two rows gives each of the
  // first two rungs its row's verdict.
  const bool data_rows = data && data->is_array() && !data->empty();
  if ((code && *code == "0") || data_rows) {
    std::vector<OrderOutcome> out;
    out.reserve(rungs.size());
    // Rows are matched to rungs by position, not by client id. With 3 rungs and 2 rows, the third
    // rung is Unknown; extra rows are ignored.
    for (std::size_t j = 0; j < rungs.size(); ++j) {
      // With code "0" but no data array, every rung ends up here as Unknown.
      if (data && data->is_array() && data->size() > j) {
        out.push_back(read_blofin_order_result((*data)[j], rungs[j].client_id));
      } else {
        out.push_back(OrderOutcome::unknown("the venue returned fewer results than orders submitted"));
      }
    }
    return out;
  }
  // No verdict without a result code: the orders may rest at the venue.
  if (!code) return all(OrderOutcome::unknown(std::string(kNoResultCode)));
  // A code with no rows refuses the whole batch, and every rung gets the top-level message.
  return all(OrderOutcome::refused(*code, json_message(*root)));
}

OrderOutcome read_blofin_order_result(const Json& entry, std::string_view client_id) {
  // Only a string code other than "0" refuses. A row whose code is a number is judged by its
  // orderId alone.
  if (const std::string* code = json_string(entry, "code"); code && *code != "0") {
    // An empty string code is no verdict, so the row stays Unknown.
    if (code->empty()) return OrderOutcome::unknown(std::string(kNoResultCode));
    return OrderOutcome::refused(*code, json_message(entry));
  }
  const std::string* id = json_string(entry, "orderId");
  if (id && !id->empty()) {
    const std::string* cid = json_string(entry, "clientOrderId");
    // The venue's echoed client id is preferred; the submitted one is used when the row has none.
    return OrderOutcome::accepted(*id, cid ? *cid : std::string(client_id));
  }
  return OrderOutcome::unknown("the venue reported success but returned no order id");
}

// Builds one reduce-only TP/SL order with "-1" as the order price of each leg. The take-profit leg
// is added only when take_profit is given.
Json blofin_stop_body(std::string_view instrument, bool buy, std::string_view size, std::string_view stop,
                      const std::optional<std::string>& take_profit, std::string_view client_id) {
  Json o = Json::object();
  o["instId"] = std::string(instrument);
  o["marginMode"] = "cross";
  o["positionSide"] = "net";
  o["side"] = buy ? "buy" : "sell";
  o["slTriggerPrice"] = std::string(stop);
  o["slOrderPrice"] = "-1";
  o["size"] = std::string(size);
  o["reduceOnly"] = "true";
  o["clientOrderId"] = std::string(client_id);
  if (take_profit) {
    o["tpTriggerPrice"] = *take_profit;
    o["tpOrderPrice"] = "-1";
  }
  return o;
}

// Unlike the batch reader, a missing top-level code settles nothing even when data is present. The
// unreadable detail quotes the start of the body.
OrderOutcome read_blofin_stop_answer(std::string_view text) {
  if (is_html_answer(text)) return OrderOutcome::unknown(std::string(kHtmlInsteadOfJson));
  auto root = read_json(answer_after_space(text));
  if (!root) return OrderOutcome::unknown(unreadable_detail(text));
  const auto code = result_code(*root);
  if (!code) return OrderOutcome::unknown(std::string(kNoResultCode));
  if (*code != "0") return OrderOutcome::refused(*code, json_message(*root));
  Json item;  // null when data is absent
  if (root->is_object()) {
    auto it = root->find("data");
    // When data is a non-empty array, only its first element is read. Any other data becomes the
    // item itself; an empty array then yields no tpslId.
    if (it != root->end()) item = (it->is_array() && !it->empty()) ? (*it)[0] : *it;
  }
  if (const std::string* item_code = json_string(item, "code"); item_code && *item_code != "0") {
    if (item_code->empty()) return OrderOutcome::unknown(std::string(kNoResultCode));
    return OrderOutcome::refused(*item_code, json_message(item));
  }
  const std::string* id = json_string(item, "tpslId");
  if (id && !id->empty()) {
    const std::string* cid = json_string(item, "clientOrderId");
    return OrderOutcome::accepted(*id, cid ? *cid : std::string());
  }
  // blofin_replace_stop searches this text for "no tpslId", so rewording it changes how a
  // cancellation is judged.
  return OrderOutcome::unknown("the venue reported success but returned no tpslId");
}

awaitable<OrderOutcome> blofin_replace_stop(HttpClientPtr client, std::string base_url, VenueCredentials credentials,
                                            std::string instrument, bool buy, std::string size, std::string stop,
                                            std::optional<std::string> take_profit, std::string client_id,
                                            std::optional<std::string> resting_id, std::int64_t now_ms) {
  bool cancelled = false;
  if (resting_id) {
    Json cancel = Json::array();
    Json one = Json::object();
    one["instId"] = instrument;
    one["tpslId"] = *resting_id;
    cancel.push_back(std::move(one));
    // The cancel is signed with now_ms and the placement with now_ms + 1, so the two requests
    // differ in timestamp unless now_ms is the largest int64.
    OrderOutcome c = co_await blofin_signed_post(client, base_url, credentials, std::string(kBlofinCancelTpslPath),
                                                 dump(cancel), "cancel-tpsl", now_ms);
    // Only the "no tpslId" Unknown, returned after a "0" code, lets the cancellation count as
    // done. Any other Unknown stops before placing, so no new stop is added next to an old one
    // that may still be live.
    if (const auto* u = c.unknown_if()) {
      if (u->detail.find("no tpslId") == std::string::npos)
        co_return OrderOutcome::unknown("The cancellation of the resting stop got no answer (" + u->detail +
                                        "). Nothing new was placed, so the old stop may still be live.");
    } else if (const auto* r = c.refused_if()) {
      co_return OrderOutcome::refused(r->code, "cancelling the resting stop first: " + r->message);
    } else if (c.is_blocked()) {
      co_return c;
    }
    // Reached on Accepted or on the "no tpslId" Unknown.
    cancelled = true;
  }
  const std::string body = dump(blofin_stop_body(instrument, buy, size, stop, take_profit, client_id));
  OrderOutcome placed = co_await blofin_signed_post(client, base_url, credentials, std::string(kBlofinTpslPath), body,
                                                    client_id, plus_one(now_ms));
  // Only Refused and Unknown get the prefix. An Accepted placement after a cancellation is
  // returned unchanged.
  if (cancelled) {
    // The old stop is gone; a placement without success leaves the position bare.
    if (auto* r = std::get_if<OrderOutcome::Refused>(&placed.v)) r->message.insert(0, kStopCancelledPrefix);
    if (auto* u = std::get_if<OrderOutcome::Unknown>(&placed.v)) u->detail.insert(0, kStopCancelledPrefix);
  }
  co_return placed;
}

awaitable<ProtectiveOrderRead> blofin_pending_stops(HttpClientPtr client, std::string base_url,
                                                    VenueCredentials credentials, std::string instrument,
                                                    std::int64_t now_ms) {
  // The query is part of the signed path; blofin_request appends this same text to base_url, so
  // the URL and the signature agree.
  const std::string path = std::string(kBlofinPendingTpslPath) + "?instId=" + instrument;
  // A GET sends an empty body, so the signature covers an empty body.
  platform::HttpRequest req = blofin_request(base_url, credentials, "GET", path, {}, "tpsl", now_ms);
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return ProtectiveOrderRead::unreadable(failure_text(reply.error()));
  co_return read_blofin_pending_stops(reply->body);
}

namespace {

// True for a number, or for a string that json_f64 can parse. "" or "abc" count as absent.
bool numeric_member(const Json& row, std::string_view member) {
  if (!row.is_object()) return false;
  auto it = row.find(member);
  if (it == row.end()) return false;
  if (it->is_number()) return true;
  return it->is_string() && json_f64(row, member).has_value();
}

// Zero, negative and missing prices all become none, so a leg listed as 0 reads as absent.
std::optional<double> positive(std::optional<double> v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

}  // namespace

ProtectiveOrderRead read_blofin_pending_stops(std::string_view text) {
  if (is_html_answer(text)) return ProtectiveOrderRead::unreadable("the venue's edge returned an HTML page rather than the API");
  auto root = read_json(answer_after_space(text));
  if (!root) return ProtectiveOrderRead::unreadable("the TP/SL listing was not JSON");
  const auto code = result_code(*root);
  // "?" stands in for a missing code in the detail.
  if (!code || *code != "0")
    return ProtectiveOrderRead::unreadable((code ? *code : std::string("?")) + ": " + json_message(*root));
  const Json* data = nullptr;
  if (root->is_object()) {
    auto it = root->find("data");
    if (it != root->end()) data = &*it;
  }
  if (!data || !data->is_array()) return ProtectiveOrderRead::unreadable("the TP/SL listing carried no `data` array");
  // The first qualifying row wins and later rows are not read. A qualifying row without a tpslId
  // makes the whole read Unreadable rather than falling through to the next row.
  for (const Json& row : *data) {
    // A row with no state string is kept. A row whose state is neither effective nor live,
    // compared in any ASCII case, is skipped.
    if (const std::string* state = json_string(row, "state");
        state && !ascii_iequals(*state, "effective") && !ascii_iequals(*state, "live"))
      continue;
    if (!numeric_member(row, "slTriggerPrice") && !numeric_member(row, "tpTriggerPrice")) continue;
    const std::string* id = json_string(row, "tpslId");
    if (!id || id->empty()) return ProtectiveOrderRead::unreadable("a TP/SL row carried no `tpslId`");
    ProtectiveOrder o;
    o.order_id = *id;
    o.stop = positive(json_f64(row, "slTriggerPrice"));
    o.take_profit = positive(json_f64(row, "tpTriggerPrice"));
    o.size = json_f64(row, "size");
    // Both triggers are set to Last; the row is not consulted for them.
    o.stop_trigger = TriggerKind::Last;
    o.take_profit_trigger = TriggerKind::Last;
    return ProtectiveOrderRead::order(std::move(o));
  }
  return ProtectiveOrderRead::none();
}

std::string mask_api_key(std::string_view key) {
  const std::string_view k = trim_white_space(key);
  std::vector<std::size_t> starts;  // byte offset of each character
  std::size_t pos = 0;
  while (pos < k.size()) {
    starts.push_back(pos);
    const std::size_t len = utf8_char_length(k, pos);
    // An invalid UTF-8 byte (length 0) is stepped over as one character, so the loop always
    // advances.
    pos += len ? len : 1;
  }
  // A key under 12 characters is hidden entirely by a fixed mask, so no part of a short key shows.
  if (starts.size() < 12) return "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  const std::size_t n = starts.size();
  // For example, a 20-character ASCII key keeps characters 0–3 and 16–19 around the separator. The
  // cuts fall on character starts, so a multi-byte character is never split.
  return std::string(k.substr(0, starts[4])) + "\xE2\x80\xA6" + std::string(k.substr(starts[n - 4]));
}

}  // namespace qel::account
