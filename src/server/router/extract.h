#pragma once
// What handlers take from a request before they run: the query as a map, a path parameter and
// a JSON body decoded into the handler's body type. Each refusal is the plain-text answer the
// handler returns as it is.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "json/decode.h"
#include "server/http/handler.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace qel::router {

// Percent escapes decoded to bytes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Query pairs, form-decoded ("+" is a space); a later key replaces an earlier one.
using QueryMap = std::map<std::string, std::string, std::less<>>;

// The pairs of a query text, or the reason it cannot be read as text.
Expected<QueryMap, std::string> parse_query(std::string_view query);
// The request's query map (empty without a query); 400 when a decoded key or value is not UTF-8.
Expected<QueryMap, http::Response> query_map(const http::Request& req);

// The percent-decoded value of the path parameter `name` of the matched route; 400 when it is
// not UTF-8 once decoded. A name the route does not have is a wiring fault: 500.
Expected<std::string, http::Response> path_param(const http::Request& req, std::string_view name);

// Whole-body limit of JSON body routes.
inline constexpr std::size_t kJsonBodyLimit = 2 * 1024 * 1024;

// Whether the first Content-Type names JSON: type "application" with subtype "json" or a
// "+json" suffix, parameters allowed, names case-insensitive.
bool is_json_content_type(const http::Headers& headers);

// The body of a JSON body route as bytes: 415 without a JSON content type, 413 over
// kJsonBodyLimit, 400 when it cannot be read.
boost::asio::awaitable<Expected<std::string, http::Response>> json_body_bytes(http::Request& req);

// The answer to a body that does not decode: 400 for text that is not JSON, 422 for JSON of
// the wrong shape (with the path of the failing value).
http::Response json_rejection(const JsonError& error);

// A JSON body decoded into T by the strict, path-reporting decoder (a key given twice refused).
template <class T>
boost::asio::awaitable<Expected<T, http::Response>> json_body(http::Request& req) {
  auto bytes = co_await json_body_bytes(req);
  if (!bytes) co_return unexpected(std::move(bytes.error()));
  auto decoded = decode_json<T>(*bytes);
  if (!decoded) co_return unexpected(json_rejection(decoded.error()));
  co_return std::move(*decoded);
}

namespace detail {

template <class T, class F>
boost::asio::awaitable<http::Response> json_then(std::shared_ptr<const F> fn, http::Request& req) {
  auto body = co_await json_body<T>(req);
  if (!body) co_return std::move(body.error());
  co_return co_await (*fn)(req, std::move(*body));
}

template <class F>
boost::asio::awaitable<http::Response> query_then(std::shared_ptr<const F> fn, http::Request& req) {
  auto query = query_map(req);
  if (!query) co_return std::move(query.error());
  co_return co_await (*fn)(req, std::move(*query));
}

}  // namespace detail

// A JSON body route: `fn(Request&, T)` runs only once the body decoded into T; the refusals
// above answer otherwise. `fn` (with whatever it captured) lives as long as the route.
template <class T, class F>
http::Handler json_handler(F fn) {
  auto f = std::make_shared<const F>(std::move(fn));
  return [f](http::Request& req) { return detail::json_then<T>(f, req); };
}

// A route that takes the query map: `fn(Request&, QueryMap)` runs only once it was read.
template <class F>
http::Handler query_handler(F fn) {
  auto f = std::make_shared<const F>(std::move(fn));
  return [f](http::Request& req) { return detail::query_then(f, req); };
}

}  // namespace qel::router
