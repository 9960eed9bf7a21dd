#pragma once
// Reading the venues' answers, shared by the Blofin and Bitunix clients. An answer that does
// not settle an order's outcome is Unknown, never accepted or refused.
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace qel::account {

inline constexpr std::string_view kNoMessage = "no message";
inline constexpr std::string_view kHtmlInsteadOfJson =
    "The venue's edge returned an HTML page instead of JSON. The request may not have reached the API at all.";
inline constexpr std::string_view kNoResultCode = "the venue's answer carried no result code";

// The answer after leading white space begins with "<".
bool is_html_answer(std::string_view text);
// The answer after its leading white space.
std::string_view answer_after_space(std::string_view text);
// "unreadable response: " and the first 120 characters of the answer after its leading white
// space (bytes that are not UTF-8 shown as U+FFFD).
std::string unreadable_detail(std::string_view text);

// The member as a 64-bit float: a number, or a string whose trimmed text is a float; none for
// anything else or when `value` is not an object holding it.
std::optional<double> json_f64(const Json& value, std::string_view member);
// The member when it is a string.
const std::string* json_string(const Json& value, std::string_view member);
// The member's string, else "no message".
std::string json_message(const Json& value, std::string_view member = "msg");
// A result code: a non-empty string as it is, an integer that fits 64 signed bits in decimal;
// none for anything else (absent, empty, a fraction, another type).
std::optional<std::string> result_code(const Json& value);

}  // namespace qel::account
