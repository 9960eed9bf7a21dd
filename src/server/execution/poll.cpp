/*
 * Reads the account's one open BTC position at the chosen venue and stores it in a shared slot.
 * read_venue_position builds the signed GET for the venue and hands the reply to that venue's
 * parser. Both parsers first pass the reply through open_listing to check its outer shape. They
 * then allow at most one nonzero row for the instrument and demand each required field, naming the
 * first one missing. poll_venue_position_once chooses venue, mode and base URL on every call and
 * stores the read time with the result; venue_position_poll_task repeats it between sleeps.
 */
#include "server/execution/poll.h"

#include <cmath>

#include "account/bitunix/bitunix.h"
#include "account/blofin/answers.h"
#include "account/blofin/blofin.h"

namespace qel::execution {
namespace {

using account::json_f64;
using account::json_string;
using boost::asio::awaitable;

PositionRead unreadable(std::string detail) { return {PositionRead::Unreadable{std::move(detail)}}; }

// The member as a whole number of ms: an integer, or a string of one.
std::optional<std::int64_t> json_ms(const Json& row, std::string_view member) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(member);
  if (it == row.end()) return std::nullopt;
  if (auto i = json_as_i64(*it)) return i;
  if (it->is_string()) {
    auto v = read_json(it->get_ref<const std::string&>());
    if (v) return json_as_i64(*v);
  }
  return std::nullopt;
}

// `rows` points into `root`, so it is valid only while this Listing's root is.
struct Listing {
  std::optional<PositionRead> failed;
  const Json* rows = nullptr;
  Json root;
};

// HTML, not JSON, no code, a refusal or no list end the read.
Listing open_listing(std::string_view text) {
  Listing l;
  if (account::is_html_answer(text)) {
    l.failed = unreadable("the venue's edge returned an HTML page rather than the API");
    return l;
  }
  auto root = read_json(account::answer_after_space(text));
  if (!root) {
    l.failed = unreadable("the position listing was not JSON");
    return l;
  }
  l.root = std::move(*root);
  const auto code = account::result_code(l.root);
  if (!code) {
    l.failed = unreadable("the position listing carried no result code");
    return l;
  }
  // Only the code "0" counts as success; any other code becomes Refused, carrying the code and the
  // venue's message.
  if (*code != "0") {
    l.failed = PositionRead{PositionRead::Refused{*code, account::json_message(l.root)}};
    return l;
  }
  auto it = l.root.find("data");
  if (it == l.root.end() || !it->is_array()) {
    l.failed = unreadable("the position listing carried no list");
    return l;
  }
  l.rows = &*it;
  return l;
}

// A zero or negative value counts as no value, so such a liquidation price is left empty.
std::optional<double> positive(std::optional<double> v) {
  if (v && *v > 0) return v;
  return std::nullopt;
}

}  // namespace

PositionRead read_blofin_positions(std::string_view text) {
  Listing l = open_listing(text);
  if (l.failed) return std::move(*l.failed);
  const Json* open = nullptr;
  for (const Json& row : *l.rows) {
    const std::string* inst = json_string(row, "instId");
    // Rows for other instruments are ignored.
    if (!inst || *inst != "BTC-USDT") continue;
    const auto size = json_f64(row, "positions");
    // A matching row without a finite `positions` makes the whole read Unreadable rather than
    // being skipped.
    if (!size || !std::isfinite(*size)) return unreadable("a position row carried no `positions`");
    // Zero-size rows are closed positions and are skipped.
    if (*size == 0) continue;
    // A second nonzero row makes the read Unreadable instead of choosing one of the rows.
    if (open) return unreadable("the venue listed more than one open BTC-USDT position");
    open = &row;
  }
  if (!open) return {PositionRead::NoPosition{}};
  const Json& row = *open;
  // Dereferencing is valid because the loop accepted this row only with a finite `positions`.
  const double size = *json_f64(row, "positions");
  VenuePosition p;
  p.instrument = "BTC-USDT";
  const std::string* side = json_string(row, "positionSide");
  if (side && *side == "short") {
    p.side = PositionSide::Short;
  } else if (side && *side == "long") {
    p.side = PositionSide::Long;
  } else {
    // Without an explicit side, a size of -0.5 gives Short with size 0.5.
    p.side = size < 0 ? PositionSide::Short : PositionSide::Long;  // net mode: the sign
  }
  p.size = std::fabs(size);
  p.size_unit = "contracts";
  struct Need {
    const char* member;
    double* into;
  };
  // The first required member that is missing ends the read and names that member.
  for (const Need& n : {Need{"averagePrice", &p.entry}, Need{"markPrice", &p.mark}, Need{"leverage", &p.leverage},
                        Need{"unrealizedPnl", &p.unrealised}}) {
    const auto v = json_f64(row, n.member);
    if (!v) return unreadable(std::string("a position row carried no `") + n.member + "`");
    *n.into = *v;
  }
  auto margin = json_f64(row, "margin");
  // Falls back to `initialMargin` when `margin` is absent.
  if (!margin) margin = json_f64(row, "initialMargin");
  if (!margin) return unreadable("a position row carried no `margin`");
  p.margin = *margin;
  p.liquidation = positive(json_f64(row, "liquidationPrice"));
  const auto updated = json_ms(row, "updateTime");
  if (!updated) return unreadable("a position row carried no `updateTime`");
  p.updated_ms = *updated;
  if (row.contains("positionId")) p.venue_position_id = account::json_id_text(row["positionId"]);
  return {std::move(p)};
}

PositionRead read_bitunix_positions(std::string_view text) {
  Listing l = open_listing(text);
  if (l.failed) return std::move(*l.failed);
  const Json* open = nullptr;
  for (const Json& row : *l.rows) {
    const std::string* symbol = json_string(row, "symbol");
    if (!symbol || *symbol != "BTCUSDT") continue;
    const auto qty = json_f64(row, "qty");
    if (!qty || !std::isfinite(*qty)) return unreadable("a position row carried no `qty`");
    if (*qty == 0) continue;
    if (open) return unreadable("the venue listed more than one open BTCUSDT position");
    open = &row;
  }
  if (!open) return {PositionRead::NoPosition{}};
  const Json& row = *open;
  VenuePosition p;
  p.instrument = "BTCUSDT";
  const std::string* side = json_string(row, "side");
  // Uppercasing the side makes "buy" match the same as "LONG".
  std::string s = side ? *side : std::string();
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (s == "LONG" || s == "BUY") {
    p.side = PositionSide::Long;
  } else if (s == "SHORT" || s == "SELL") {
    p.side = PositionSide::Short;
  } else {
    return unreadable("a position row carried no `side`");
  }
  const double qty = *json_f64(row, "qty");
  p.size = std::fabs(qty);
  p.size_unit = "BTC";
  struct Need {
    const char* member;
    double* into;
  };
  for (const Need& n : {Need{"avgOpenPrice", &p.entry}, Need{"leverage", &p.leverage},
                        Need{"unrealizedPNL", &p.unrealised}, Need{"margin", &p.margin}}) {
    const auto v = json_f64(row, n.member);
    if (!v) return unreadable(std::string("a position row carried no `") + n.member + "`");
    *n.into = *v;
  }
  // The listing names no mark price; the unrealised result is on the mark, so the mark is the
  // entry moved by the result per BTC (a row that does give "markPrice" is taken as it is).
  if (auto mark = json_f64(row, "markPrice")) {
    p.mark = *mark;
  } else {
    // The loop ensured a nonzero size. A long entered at 60000 with an unrealised result of 50 on
    // size 0.5 gives 100 per BTC, so the mark is 60100; the same figures on a short give 59900.
    const double per_btc = p.unrealised / p.size;
    p.mark = p.side == PositionSide::Long ? p.entry + per_btc : p.entry - per_btc;
  }
  p.liquidation = positive(json_f64(row, "liqPrice"));
  const auto updated = json_ms(row, "mtime");
  if (!updated) return unreadable("a position row carried no `mtime`");
  p.updated_ms = *updated;
  if (row.contains("positionId")) p.venue_position_id = account::json_id_text(row["positionId"]);
  return {std::move(p)};
}

awaitable<PositionRead> read_venue_position(std::shared_ptr<platform::HttpClient> client, TradingVenue venue,
                                            std::string base_url, VenueCredentials credentials, std::int64_t now_ms) {
  platform::HttpRequest req;
  if (venue == TradingVenue::Blofin) {
    req.method = "GET";
    req.url = base_url + std::string(kBlofinPositionsPath);
    // Blofin signs the request path into its headers; Bitunix builds a signed GET with the symbol
    // as its query.
    req.headers = account::blofin_headers(credentials, kBlofinPositionsPath, "GET", now_ms, "positions", "");
  } else {
    req = account::bitunix_signed_get(base_url, credentials, kBitunixPositionsPath, {{"symbol", "BTCUSDT"}}, now_ms,
                                      "positions");
  }
  auto reply = co_await client->send(std::move(req));
  // Only a transport failure becomes Unreachable; any body that does arrive, whatever it is, goes
  // to the parser.
  if (!reply) co_return PositionRead{PositionRead::Unreachable{account::failure_text(reply.error())}};
  co_return venue == TradingVenue::Blofin ? read_blofin_positions(reply->body) : read_bitunix_positions(reply->body);
}

awaitable<bool> poll_venue_position_once(const PositionPollSettings& settings) {
  const ExecutionConfig& config = *settings.config;
  const TradingVenue venue = read_execution_venue(config);
  const SafetyMode mode = read_safety_mode(config);
  // The base URL is chosen the same way resolve_read_target chooses it, so the offline check tests
  // the URL a read would actually use.
  const std::string& base = venue == TradingVenue::Bitunix ? config.endpoints.bitunix
                            : mode == SafetyMode::Testnet  ? config.endpoints.blofin_demo
                                                           : config.endpoints.blofin_live;
  // When offline, only overridden URLs are polled; otherwise the call returns false and leaves the
  // slot untouched.
  if (settings.offline && !config.endpoints.is_override(base)) co_return false;
  // One timestamp serves both as the signing time and as the stored time of the read.
  const std::int64_t read_at = settings.now_ms();
  PositionRead read;
  auto target = resolve_read_target(config, venue);
  if (!target) {
    // Missing keys are stored as NoCredentials with their names, without any request being made.
    read = PositionRead{PositionRead::NoCredentials{std::move(target.error().missing)}};
  } else {
    read = co_await read_venue_position(config.client, venue, target->base_url, target->credentials, read_at);
  }
  // The slot is locked only after the request finishes, so it is never held during the network
  // wait.
  auto guard = co_await settings.slot->lock();
  *guard = PolledPosition{read_at, std::move(read)};
  co_return true;
}

awaitable<void> venue_position_poll_task(PositionPollSettings settings) {
  for (;;) {
    // The result is ignored, so a skipped poll still waits for the next period.
    co_await poll_venue_position_once(settings);
    // The loop ends only when the sleep reports false.
    const bool more = co_await settings.sleep(settings.period);
    if (!more) co_return;
  }
}

}  // namespace qel::execution
