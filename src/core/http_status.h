#pragma once
// Reason phrases of HTTP status codes, as printed in messages ("429 Too Many Requests").
#include <string>
#include <string_view>

namespace qel {

// The standard reason phrase ("Too Many Requests"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "{status} {reason}", e.g. "404 Not Found", "599 <unknown status code>".
std::string status_line_text(int status);

}  // namespace qel
