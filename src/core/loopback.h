#pragma once
// Whether a host names this computer: the one rule for incoming Host and Origin values and for
// the loopback-only overrides of outside services' addresses.
#include <string_view>

namespace qel {

// "localhost" (any ASCII case), an IPv4 address in 127.0.0.0/8 (dotted decimal, no leading
// zeros) or "[::1]", each with or without ":port" (an empty port or 0..65535).
bool host_is_loopback(std::string_view host);

}  // namespace qel
