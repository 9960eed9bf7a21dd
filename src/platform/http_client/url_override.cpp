#include "platform/http_client/url_override.h"

#include "core/loopback.h"
#include "core/text.h"

namespace qel::platform {

namespace {

// The authority after the scheme, when the URL is exactly "http(s)://authority".
std::optional<std::string_view> bare_authority(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (!ascii_iequals(url.substr(0, scheme.size()), scheme)) continue;
    std::string_view authority = url.substr(scheme.size());
    // No path, query, fragment or user info: the override names a host and nothing else.
    if (authority.empty() || authority.find_first_of("/?#@\\") != std::string_view::npos) return std::nullopt;
    if (authority.back() == ':') return std::nullopt;  // a port separator with no port
    return authority;
  }
  return std::nullopt;
}

}  // namespace

Expected<std::optional<std::string>, std::string> loopback_url_override(std::string_view variable,
                                                                        const EnvPairs& env) {
  const std::string* value = nullptr;
  for (const auto& [k, v] : env) {
    if (k == variable) value = &v;  // the last setting wins, as in the environment map
  }
  if (!value || value->empty()) return std::optional<std::string>();
  auto authority = bare_authority(*value);
  if (authority && host_is_loopback(*authority)) return std::optional<std::string>(*value);
  return unexpected(std::string(variable) +
                    " may only name this computer (127.0.0.1, [::1] or localhost); it exists for tests.");
}

}  // namespace qel::platform
