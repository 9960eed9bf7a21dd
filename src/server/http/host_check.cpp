#include "server/http/host_check.h"

#include <charconv>

#include "server/http/headers.h"

namespace qel::http {

namespace {

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "" (the port may be empty after ":") or a decimal port number.
bool valid_port(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 5 || !all_digits(p)) return false;
  unsigned v = 0;
  std::from_chars(p.data(), p.data() + p.size(), v);
  return v <= 65535;
}

// Dotted-quad IPv4 address whose first octet is 127 (decimal octets, no leading zeros).
bool is_loopback_ipv4(std::string_view s) {
  int octets = 0;
  int first = -1;
  while (true) {
    auto dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    if (v > 255) return false;
    if (octets == 0) first = v;
    ++octets;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return octets == 4 && first == 127;
}

}  // namespace

bool host_is_loopback(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return header_name_equals(name, "localhost") || is_loopback_ipv4(name);
}

bool request_host_allowed(const Request& request) {
  if (auto authority = request.host(); authority && !host_is_loopback(*authority)) return false;
  for (std::string_view h : request.headers().get_all("host")) {
    if (!host_is_loopback(h)) return false;
  }
  return true;
}

bool request_origin_allowed(const Request& request) {
  for (std::string_view origin : request.headers().get_all("origin")) {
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
