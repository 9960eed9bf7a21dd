/*
 * Reads the five venues' funding replies into VenueFunding rows. get_json and hyperliquid_request
 * fetch a reply and turn every failure into a text. The per-venue readers walk the reply with
 * member and first_element, which accept null at each step. Numbers are read through json_f64 and
 * json_int, which accept JSON numbers or numeric strings. make_venue_row then derives the 8-hour,
 * yearly and basis figures from the raw values. A reader gives no row when its reply lacks a
 * usable funding rate. Missing optional fields only leave their fields empty.
 */
#include "server/history/venues.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/http_status.h"

namespace qel::history {

namespace {

// Compares against '0'..'9' only, so locale plays no part and negative char values need no cast.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal float grammar: sign, digits with an optional point (at least one digit in all),
// optional exponent with sign and digits. Nothing else.
bool decimal_float_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // Digits before and after the point count together, so "1." and ".5" pass while "." and "+"
  // alone fail.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs at least one digit after it, so "1e" and "1e+" are rejected.
    if (exp_digits == 0) return false;
  }
  // Any leftover text fails, which keeps out what strtod alone would take: leading spaces, "inf",
  // "nan", hex forms and trailing junk.
  return i == s.size();
}

}  // namespace

VenueFunding make_venue_row(std::string venue, double rate, double interval_hours, std::optional<std::int64_t> next_ms,
                            std::optional<double> mark, std::optional<double> index, std::optional<double> oi_btc) {
  VenueFunding r;
  r.venue = std::move(venue);
  r.rate = rate;
  r.interval_hours = interval_hours;
  // Scales the per-interval rate to 8 hours in percent. For example, 0.0001 at a 1 h interval
  // gives 8 × 0.0001 × 100 = 0.08. A non-positive interval treats the rate as already per 8 h,
  // which also avoids dividing by zero.
  r.rate_8h_pct = interval_hours > 0 ? ((8.0 * rate) / interval_hours) * 100.0 : rate * 100.0;
  // Counts three 8-hour periods a day for 365 days, so 0.01 per 8 h becomes 10.95 a year.
  r.apr_pct = (3.0 * r.rate_8h_pct) * 365.0;
  // A zero or negative time is dropped, so next_ms is either absent or positive.
  if (next_ms && *next_ms > 0) r.next_ms = next_ms;
  // Gives the basis in basis points of the index. For example, mark 100010 and index 100000 give 1
  // bp. Both prices are needed, and a non-positive index leaves the basis absent.
  if (mark && index && *index > 0) r.basis_bps = ((*mark - *index) / *index) * 10000.0;
  r.oi_btc = oi_btc;
  return r;
}

boost::asio::awaitable<Expected<Json, std::string>> get_json(platform::HttpClient& client, const std::string& url) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = url;
  auto reply = co_await client.send(std::move(req));
  // A transport failure with no reply is reported before any status check.
  if (!reply) co_return unexpected("The request to " + url + " failed (" + reply.error().text + ").");
  // Any status outside 2xx fails here and the body is never parsed, even when it holds JSON.
  if (reply->status < 200 || reply->status > 299) {
    co_return unexpected("The request to " + url + " returned HTTP " + status_line_text(reply->status) + ".");
  }
  auto json = read_json(reply->body);
  if (!json) co_return unexpected("The reply from " + url + " could not be read (" + json.error().text() + ").");
  co_return std::move(*json);
}

boost::asio::awaitable<Expected<Json, std::string>> hyperliquid_request(platform::HttpClient& client,
                                                                        const std::string& base) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = base + "/info";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"type":"metaAndAssetCtxs"})";
  // Unlike get_json, this never checks the status. An error reply therefore shows up as an
  // unreadable body, or later as the reader finding no row.
  auto reply = co_await client.send(std::move(req));
  if (!reply) co_return unexpected("The Hyperliquid request failed (" + reply.error().text + ").");
  auto json = read_json(reply->body);
  if (!json) co_return unexpected("The Hyperliquid reply could not be read (" + json.error().text() + ").");
  co_return std::move(*json);
}

std::optional<double> json_f64(const Json* v) {
  if (!v) return std::nullopt;
  double out = 0;
  // JSON numbers, integers included, are taken directly as doubles.
  if (v->is_number()) {
    out = v->get<double>();
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    // The grammar check runs before strtod, so strtod's extra forms never get in and the whole
    // text is always consumed.
    if (!decimal_float_text(s)) return std::nullopt;
    out = std::strtod(s.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  // An overflowing text such as "1e999" comes back from strtod as infinity and is refused here.
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> json_int(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned integer above the int64 maximum gives none instead of wrapping to a negative
    // value.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  // A JSON float such as 1.5, and any bool, null, array or object, gives none.
  if (!v->is_string()) return std::nullopt;
  std::string_view s = v->get_ref<const std::string&>();
  // One optional sign, then digits only; from_chars reads "-" but not "+".
  const std::size_t digits_at = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // Rejects an empty text, a lone sign, and anything with a non-digit such as "1.0" or " 12".
  if (s.size() <= digits_at || !std::all_of(s.begin() + digits_at, s.end(), is_digit)) return std::nullopt;
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports out of range for texts past int64, such as a 20-digit number, and that
  // gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Because null is accepted and returned, lookups can chain, as in member(member(x, "a"), "b"). A
// missing level at any depth yields null at the end.
const Json* member(const Json* v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

const Json* first_element(const Json* v) {
  if (!v || !v->is_array() || v->empty()) return nullptr;
  return &(*v)[0];
}

// Only lastFundingRate is required. The other premium fields and the separate open-interest reply,
// which may be null, just leave their fields empty. The interval is fixed at 8 h.
std::optional<VenueFunding> read_binance_premium(const Json& premium, const Json* open_interest) {
  if (!premium.is_object()) return std::nullopt;
  auto rate = json_f64(member(&premium, "lastFundingRate"));
  if (!rate) return std::nullopt;
  return make_venue_row("binance", *rate, 8, json_int(member(&premium, "nextFundingTime")),
                        json_f64(member(&premium, "markPrice")), json_f64(member(&premium, "indexPrice")),
                        json_f64(member(open_interest, "openInterest")));
}

// Reads result.list[0]. An absent or unreadable fundingIntervalHour falls back to 8 h.
std::optional<VenueFunding> read_bybit_ticker(const Json& tickers) {
  const Json* t = first_element(member(member(&tickers, "result"), "list"));
  if (!t || !t->is_object()) return std::nullopt;
  auto rate = json_f64(member(t, "fundingRate"));
  if (!rate) return std::nullopt;
  return make_venue_row("bybit", *rate, json_f64(member(t, "fundingIntervalHour")).value_or(8),
                        json_int(member(t, "nextFundingTime")), json_f64(member(t, "markPrice")),
                        json_f64(member(t, "indexPrice")), json_f64(member(t, "openInterest")));
}

std::optional<VenueFunding> read_okx_funding(const Json& funding, const Json* open_interest) {
  const Json* f = first_element(member(&funding, "data"));
  if (!f || !f->is_object()) return std::nullopt;
  auto rate = json_f64(member(f, "fundingRate"));
  if (!rate) return std::nullopt;
  // This reply carries no mark or index, so basis_bps stays empty. fundingTime fills next_ms, and
  // open interest comes from data[0].oiCcy of the second reply.
  return make_venue_row("okx", *rate, 8, json_int(member(f, "fundingTime")), std::nullopt, std::nullopt,
                        json_f64(member(first_element(member(open_interest, "data")), "oiCcy")));
}

std::optional<VenueFunding> read_bitget_funding(const Json& funding, const Json* open_interest) {
  const Json* f = first_element(member(&funding, "data"));
  if (!f || !f->is_object()) return std::nullopt;
  auto rate = json_f64(member(f, "fundingRate"));
  if (!rate) return std::nullopt;
  // Open interest comes from data.openInterestList[0].size. A missing part leaves oi_btc empty
  // without losing the row.
  const Json* oi = first_element(member(member(open_interest, "data"), "openInterestList"));
  return make_venue_row("bitget", *rate, json_f64(member(f, "fundingRateInterval")).value_or(8),
                        json_int(member(f, "nextUpdate")), std::nullopt, std::nullopt, json_f64(member(oi, "size")));
}

std::optional<VenueFunding> read_hyperliquid_ctx(const Json& reply) {
  // The reply is read as an array of a meta object and a context array. The position of "BTC" in
  // meta.universe selects the context at the same position.
  const Json* meta = first_element(&reply);
  const Json* universe = member(meta, "universe");
  if (!universe || !universe->is_array() || universe->empty()) return std::nullopt;
  std::size_t i = 0;
  bool found = false;
  for (; i < universe->size(); ++i) {
    const Json* name = member(&(*universe)[i], "name");
    if (name && name->is_string() && name->get_ref<const std::string&>() == "BTC") {
      found = true;
      break;
    }
  }
  // No BTC entry, or no second element, gives no row.
  if (!found || reply.size() < 2) return std::nullopt;
  const Json& ctxs = reply[1];
  if (!ctxs.is_array() || ctxs.size() <= i) return std::nullopt;
  const Json* ctx = &ctxs[i];
  auto rate = json_f64(member(ctx, "funding"));
  if (!rate) return std::nullopt;
  // Funding here is taken as hourly, so a rate of 0.0000125 becomes 0.01 per 8 h. The oracle price
  // stands in as the index for the basis, and no next funding time is read.
  return make_venue_row("hyperliquid", *rate, 1, std::nullopt, json_f64(member(ctx, "markPx")),
                        json_f64(member(ctx, "oraclePx")), json_f64(member(ctx, "openInterest")));
}

}  // namespace qel::history
