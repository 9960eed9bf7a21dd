#pragma once
// Small text helpers shared by every subsystem: the quoted debug form of received texts,
// Unicode white-space trimming, full upper- and lower-casing and UTF-8 checks. The Unicode
// tables behind them are generated (unicode_tables.cpp).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// The quoted debug form of a received text: between double quotes, with \" \\ \t \r \n \0
// escaped, \u{hex} for other non-printable characters, printable non-ASCII kept as it is.
// Bytes that are not valid UTF-8 are shown as \xNN (two lower-case hex digits).
std::string debug_quote(std::string_view text);
void append_debug_quote(std::string& out, std::string_view text);
// One character between single quotes: 'A', '\'', '\n', '\u{7f}'. An invalid code point
// (surrogate or above U+10FFFF) prints as \u{hex}.
std::string debug_quote_char(char32_t c);

// Unicode White_Space property (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// Removes leading and trailing White_Space characters. Bytes that are not valid UTF-8 are
// never trimmed.
std::string_view trim_white_space(std::string_view text);

// Printable for the debug form (not a control, format, surrogate, private-use, unassigned,
// line/paragraph separator or a space other than U+0020, nor a combining extension mark).
bool is_printable(char32_t c);

// Full Unicode upper-case mapping of one character appended as UTF-8 ("ß" -> "SS").
void append_upper_full(std::string& out, char32_t c);
// Full upper-casing of a whole text; invalid UTF-8 bytes are copied unchanged.
std::string to_upper_full(std::string_view text);
// Full Unicode lower-case mapping of one character appended as UTF-8 ("İ" -> "i" U+0307).
void append_lower_full(std::string& out, char32_t c);
// Full lower-casing of a whole text, character by character (no context rule: a final capital
// sigma lowers to "σ"); invalid UTF-8 bytes are copied unchanged.
std::string to_lower_full(std::string_view text);
// The text with its first character replaced by its full upper-case mapping, the rest copied
// unchanged ("buy" -> "Buy", "ßa" -> "SSa").
std::string capitalize_first(std::string_view text);

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Equal bytes, ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);

// The texts one after another with `separator` between them ("a, b, c").
std::string join_texts(const std::vector<std::string>& texts, std::string_view separator = ", ");

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// Bytes as text, each invalid UTF-8 sequence replaced by U+FFFD (its continuation bytes go
// with it).
std::string utf8_lossy(std::string bytes);

// Decodes one UTF-8 character at `pos`; on success advances `pos` and returns the code point,
// else leaves `pos` and returns nullopt.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& pos);
// Length in bytes of the valid UTF-8 character at `pos`, or 0 when none starts there.
inline std::size_t utf8_char_length(std::string_view bytes, std::size_t pos) {
  std::size_t end = pos;
  return decode_utf8(bytes, end) ? end - pos : 0;
}
// Writes the UTF-8 form of a code point (at most U+10FFFF) to `out`; returns its length, 1 to 4.
std::size_t encode_utf8(char32_t c, char out[4]);
void append_utf8(std::string& out, char32_t c);
// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace qel
