/*
 * Puts checks in front of a handler: the wrapper tests the request's host and every Host header,
 * then every Origin header, and answers 403 before the inner handler runs when any one names
 * another computer.
 */
#include "server/http/host_check.h"

#include "core/loopback.h"
#include "server/http/headers.h"

namespace qel::http {

bool request_host_allowed(const Request& request) {
  // The host, when present, and each Host header must all be loopback; one foreign value among
  // several Host headers refuses the request.
  if (auto authority = request.host(); authority && !host_is_loopback(*authority)) return false;
  for (std::string_view h : request.headers().get_all("host")) {
    if (!host_is_loopback(h)) return false;
  }
  return true;
}

bool request_origin_allowed(const Request& request) {
  for (std::string_view origin : request.headers().get_all("origin")) {
    // An Origin without "://" is refused (for example "null"); otherwise the scheme must be http
    // or https and the part after "://" must pass the loopback check.
    const auto sep = origin.find("://");
    if (sep == std::string_view::npos) return false;
    const std::string_view scheme = origin.substr(0, sep);
    if (!header_name_equals(scheme, "http") && !header_name_equals(scheme, "https")) return false;
    if (!host_is_loopback(origin.substr(sep + 3))) return false;
  }
  return true;
}

Response forbidden_origin_response() {
  return Response::json(
      403,
      R"({"error":"This server answers only pages served from this computer (localhost, 127.0.0.1 or [::1])."})");
}

Response forbidden_host_response() {
  return Response::json(
      403,
      R"({"error":"This server answers only requests addressed to this computer (localhost, 127.0.0.1 or [::1])."})");
}

Handler with_host_check(Handler inner) {
  return [inner = std::move(inner)](Request& request) -> boost::asio::awaitable<Response> {
    if (!request_host_allowed(request)) co_return forbidden_host_response();
    if (!request_origin_allowed(request)) co_return forbidden_origin_response();
    co_return co_await inner(request);
  };
}

}  // namespace qel::http
