#pragma once
// Test overrides of outside services' base URLs (QEL_<SERVICE>_URL). They exist so the binary
// can be pointed at loopback stand-ins; they may never send the operator's keys or messages to
// another computer, so only this computer's addresses are taken.
#include <optional>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/expected.h"

namespace qel::platform {

// The override named by `variable` in `env` (the process environment, never ".env"):
// unset or empty -> none; "http://host[:port]" or "https://host[:port]" (scheme in any ASCII
// case, nothing after the authority) whose host is this computer (127.0.0.0/8, [::1] or
// localhost) -> that URL as given; anything else -> the refusal text
// "{variable} may only name this computer (127.0.0.1, [::1] or localhost); it exists for tests."
Expected<std::optional<std::string>, std::string> loopback_url_override(std::string_view variable,
                                                                        const EnvPairs& env);

}  // namespace qel::platform
