/*
 * Decides whether a Host-style value names this computer. It splits off an optional port, then
 * matches the name against localhost, a dotted quad starting with 127, or the bracketed IPv6
 * loopback. The bracketed form is handled first because its address contains colons, which the
 * plain path would take as the port separator.
 */
#include "core/loopback.h"

#include <charconv>

#include "core/text.h"

namespace qel {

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
  // Five digits at most always fit in unsigned, so the from_chars result needs no error check;
  // 65536..99999 fail the comparison.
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
    // The last part has no dot after it. A trailing dot leaves an empty part, which fails above.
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
    // The brackets are kept, so only the literal "[::1]" matches; spellings such as
    // "[0:0:0:0:0:0:0:1]" are refused.
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1)))) return false;
    return name == "[::1]";
  }
  // Only the first colon splits. In "a:b:c" the port becomes "b:c", which fails the digit check.
  auto colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return ascii_iequals(name, "localhost") || is_loopback_ipv4(name);
}

}  // namespace qel
