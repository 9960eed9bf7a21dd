/*
 * Provides the request extractors handlers use: form decoding of query pairs, percent decoding of
 * path parameters, a Content-Type test for JSON, a bounded body read, and the mapping of JSON
 * decode errors to status codes. Each failing step yields a finished plain-text Response the
 * handler can return as it is.
 */
#include "server/router/extract.h"

#include <cctype>

#include "core/text.h"
#include "server/router/router.h"

namespace qel::router {
namespace {

std::string decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The bound i + 2 < size requires two characters after the percent. A "%4" at the end, or
    // "%zz", is copied literally.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Example: "%41" gives 'A' (4*16+1 = 65). Any byte can result, including ones that are not
        // UTF-8, which callers check afterwards.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // "+" becomes a space only for query text; path decoding keeps it.
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_token_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Control characters, space, DEL and non-ASCII bytes are never token characters, and neither are
  // the listed separators.
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }

Expected<QueryMap, std::string> parse_query(std::string_view query) {
  QueryMap map;
  std::size_t pos = 0;
  // The <= test, with pos set to size + 1 after the last piece, visits that last piece even when
  // it is empty, then stops. "a=1&&b" yields "a=1", "" and "b", and the empty piece is skipped.
  while (pos <= query.size()) {
    const std::size_t amp = query.find('&', pos);
    const std::string_view pair =
        query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    std::string key = decode(pair.substr(0, eq), true);
    // A key without "=" gets an empty value: "flag" maps flag to "".
    std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1), true);
    if (!is_utf8(key) || !is_utf8(value)) {
      return unexpected(std::string("invalid UTF-8 in the pair ") + debug_quote(pair));
    }
    // The last duplicate wins: "a=1&a=2" gives a = "2".
    map.insert_or_assign(std::move(key), std::move(value));
  }
  return map;
}

Expected<QueryMap, http::Response> query_map(const http::Request& req) {
  const auto query = req.query();
  if (!query) return QueryMap{};
  auto parsed = parse_query(*query);
  if (!parsed) {
    return unexpected(
        http::Response::text(400, "Failed to deserialize query string: " + parsed.error()));
  }
  return std::move(*parsed);
}

Expected<std::string, http::Response> path_param(const http::Request& req, std::string_view name) {
  const RouteParams* params = req.extensions().get<RouteParams>();
  const std::string* raw = params ? params->find(name) : nullptr;
  if (!raw) {
    return unexpected(http::Response::text(
        500, "No path parameter named `" + std::string(name) + "` on this route."));
  }
  std::string value = percent_decode(*raw);
  if (!is_utf8(value)) {
    return unexpected(http::Response::text(
        400, "Invalid URL: the path segment `" + std::string(name) +
                 "` is not valid UTF-8 once percent-decoded"));
  }
  return value;
}

bool is_json_content_type(const http::Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value) return false;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // Any control byte other than tab, or any non-ASCII byte, rejects the header before it is
    // parsed.
    if (u != '\t' && (u < 0x20 || u >= 0x7f)) return false;
  }
  std::string_view essence = *value;
  const std::size_t semi = essence.find(';');
  if (semi != std::string_view::npos) essence = essence.substr(0, semi);
  // Parameters after ";" are dropped, and spaces and tabs are trimmed. "Application/Problem+JSON;
  // charset=utf-8" reduces to application and problem+json, which the suffix rule below accepts.
  essence = trim_ows(essence);
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = lower_ascii(essence.substr(0, slash));
  const std::string subtype = lower_ascii(essence.substr(slash + 1));
  if (!is_token(type) || !is_token(subtype) || type != "application") return false;
  if (subtype == "json") return true;
  const std::size_t plus = subtype.rfind('+');
  // rfind takes the last plus, so "vnd.a+json" passes and "json+xml" fails.
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

boost::asio::awaitable<Expected<std::string, http::Response>> json_body_bytes(http::Request& req) {
  if (!is_json_content_type(req.headers())) {
    co_return unexpected(http::Response::text(
        415, "Expected request with `Content-Type: application/json`"));
  }
  auto body = co_await req.read_all(kJsonBodyLimit);
  if (!body) {
    // Only TooLarge maps to 413; every other read failure is a 400 carrying the reader's message.
    if (body.error().kind == http::BodyError::Kind::TooLarge) {
      co_return unexpected(http::Response::text(
          413, "Failed to buffer the request body: length limit exceeded"));
    }
    co_return unexpected(
        http::Response::text(400, "Failed to buffer the request body: " + body.error().message));
  }
  co_return std::move(*body);
}

http::Response json_rejection(const JsonError& error) {
  // Syntax errors are 400; every other error kind is 422.
  if (error.kind == JsonErrorKind::Syntax) {
    return http::Response::text(400, "Failed to parse the request body as JSON: " + error.detail());
  }
  return http::Response::text(
      422, "Failed to deserialize the JSON body into the target type: " + error.detail());
}

}  // namespace qel::router
