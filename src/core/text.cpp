/*
 * Implements the shared text helpers on top of one strict UTF-8 decoder. decode_utf8 drives
 * quoting, trimming, case mapping, validation and lossy repair. Each caller decides what to do
 * with a byte the decoder refuses: escape it as \xNN, copy it unchanged, stop trimming, or replace
 * it with U+FFFD. Printability and case mapping look up the sorted generated tables by binary
 * search, after handling ASCII directly.
 */
#include "core/text.h"

#include <algorithm>

#include "core/unicode_tables.h"

namespace qel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes v in lower-case hex without leading zeros. Digits go into buf least significant first and
// are then appended in reverse. A value of 0 gives "0" because the do-loop runs once, and eight
// digits cover any 32-bit value.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void append_unicode_escape(std::string& out, char32_t c) {
  out += "\\u{";
  append_hex(out, static_cast<std::uint32_t>(c));
  out.push_back('}');
}

// One character of the debug form; `single` selects the single-quote form.
void append_escaped_char(std::string& out, char32_t c, bool single) {
  switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'\t': out += "\\t"; return;
    case U'\r': out += "\\r"; return;
    case U'\n': out += "\\n"; return;
    case U'\0': out += "\\0"; return;
    case U'"':
      // Each quote form escapes only its own quote character: debug_quote shows ' bare and escapes
      // ", while debug_quote_char does the reverse.
      out += single ? "\"" : "\\\"";
      return;
    case U'\'':
      out += single ? "\\'" : "'";
      return;
    default: break;
  }
  if (c >= 0x20 && c < 0x7F) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF) && is_printable(c)) {
    append_utf8(out, c);
  } else {
    append_unicode_escape(out, c);
  }
}

// Start of the last character of `text` when it is valid UTF-8 ending exactly at the end.
std::optional<char32_t> decode_last(std::string_view text, std::size_t& start) {
  const std::size_t end = text.size();
  std::size_t i = end;
  // Steps back over at most three continuation bytes to reach a lead byte, since a UTF-8 character
  // has at most four bytes. A longer run of continuation bytes gives nullopt.
  for (int back = 0; back < 4 && i > 0; ++back) {
    --i;
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) {
      std::size_t pos = i;
      auto c = decode_utf8(text, pos);
      // The decoded character must end exactly at the text's end. A lead byte followed by too few
      // continuation bytes fails here, so a broken tail is left untrimmed.
      if (c && pos == end) {
        start = i;
        return c;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) {
  if (pos >= s.size()) return std::nullopt;
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms. Lead bytes
  // above 0xF4 would exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // The length is checked before reading continuation bytes, so a sequence cut off at the end is
  // rejected without reading past s.
  if (s.size() - pos < static_cast<std::size_t>(len)) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[pos + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. Surrogates are
  // rejected here too.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  pos += len;
  return c;
}

std::size_t encode_utf8(char32_t c, char out[4]) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  // The caller must pass at most U+10FFFF; a larger value does not fit in four bytes.
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode_utf8(c, buf));
}

bool is_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case.
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
    if (pos == bytes.size()) break;
    // A failed decode leaves pos unchanged, so returning at once is needed to avoid looping
    // forever.
    if (!decode_utf8(bytes, pos)) return false;
  }
  return true;
}

bool is_printable(char32_t c) {
  if (c < 0x20) return false;
  if (c < 0x7F) return true;
  if (c > 0x10FFFF) return false;
  const auto* begin = unicode::kNotPrintable;
  const auto* end = begin + unicode::kNotPrintableCount;
  // kNotPrintable must be sorted by lo with non-overlapping ranges. upper_bound finds the first
  // range starting after c, so only the range before it can contain c.
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const unicode::CodeRange& r) { return v < r.lo; });
  if (it == begin) return true;
  --it;
  // Ranges are inclusive at both ends, so a c equal to hi is still not printable.
  return c > it->hi;
}

void append_debug_quote(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      out += "\\x";
      // The failed decode did not move pos, so it still indexes the offending byte. Each bad byte
      // is escaped on its own, for example FF as \xff.
      auto b = static_cast<unsigned char>(text[pos]);
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++pos;
      continue;
    }
    append_escaped_char(out, *c, false);
  }
  out.push_back('"');
}

std::string debug_quote(std::string_view text) {
  std::string out;
  // The two extra bytes are for the quotes; escapes can still grow the string.
  out.reserve(text.size() + 2);
  append_debug_quote(out, text);
  return out;
}

std::string debug_quote_char(char32_t c) {
  std::string out = "'";
  append_escaped_char(out, c, true);
  out.push_back('\'');
  return out;
}

bool is_white_space(char32_t c) {
  // Below U+0021, only space and U+0009..U+000D count as white space.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    auto c = decode_utf8(text, pos);
    // Trimming stops at the first character that is not white space or cannot be decoded, so
    // invalid bytes are never trimmed.
    if (!c || !is_white_space(*c)) break;
    begin = pos;
  }
  text.remove_prefix(begin);
  while (!text.empty()) {
    std::size_t start = 0;
    auto c = decode_last(text, start);
    if (!c || !is_white_space(*c)) break;
    // decode_last reports where the last character starts, and cutting there removes all its
    // bytes, for example all three bytes of U+3000.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

namespace {

// One character's full case mapping from a sorted table; ASCII by `ascii_from`..+25 -> `delta`.
void append_case_mapped(std::string& out, char32_t c, const unicode::CaseMapping* table, std::size_t count,
                        char32_t ascii_from, int delta) {
  if (c < 0x80) {
    // ASCII skips the table: 'a'..'z' plus -32 gives upper case and 'A'..'Z' plus 32 gives lower
    // case; other ASCII bytes are kept.
    out.push_back(static_cast<char>(c >= ascii_from && c <= ascii_from + 25 ? static_cast<int>(c) + delta
                                                                            : static_cast<int>(c)));
    return;
  }
  const auto* end = table + count;
  // The table must be sorted by from. A character without an entry is written back unchanged.
  auto it = std::lower_bound(table, end, c, [](const unicode::CaseMapping& m, char32_t v) { return m.from < v; });
  if (it != end && it->from == c) {
    // One character can map to several, up to it->len code points, which is how "ß" becomes "SS".
    for (int k = 0; k < it->len; ++k) append_utf8(out, it->to[k]);
  } else {
    append_utf8(out, c);
  }
}

// Every character mapped by `append`; invalid UTF-8 bytes are copied unchanged.
template <class Append>
std::string map_characters(std::string_view text, Append append) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode_utf8(text, pos);
    if (!c) {
      // decode_utf8 left pos on the refused byte, so copying it and advancing by one keeps the
      // loop moving.
      out.push_back(text[pos++]);
      continue;
    }
    append(out, *c);
  }
  return out;
}

}  // namespace

void append_upper_full(std::string& out, char32_t c) {
  append_case_mapped(out, c, unicode::kUpperMappings, unicode::kUpperMappingCount, 'a', -32);
}

std::string to_upper_full(std::string_view text) { return map_characters(text, append_upper_full); }

void append_lower_full(std::string& out, char32_t c) {
  append_case_mapped(out, c, unicode::kLowerMappings, unicode::kLowerMappingCount, 'A', 32);
}

std::string to_lower_full(std::string_view text) { return map_characters(text, append_lower_full); }

std::string capitalize_first(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  out.reserve(text.size() + 2);
  std::size_t pos = 0;
  auto c = decode_utf8(text, pos);
  // An invalid first byte leaves the whole text unchanged.
  if (!c) return std::string(text);
  append_upper_full(out, *c);
  // The rest is copied as plain bytes, so invalid UTF-8 after the first character passes through.
  out.append(text.substr(pos));
  return out;
}

std::string utf8_lossy(std::string bytes) {
  // Valid input is returned as given, skipping the rebuild below.
  if (is_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  std::string_view v(bytes);
  std::size_t pos = 0;
  while (pos < v.size()) {
    std::size_t at = pos;
    if (decode_utf8(v, at)) {
      out.append(v.substr(pos, at - pos));
      pos = at;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
      // The continuation bytes of the broken sequence go with it.
      while (pos < v.size() && (static_cast<unsigned char>(v[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  return out;
}

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

// Only 'A'..'Z' are lowered before comparing, so non-ASCII bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes only between items, so an empty vector gives an empty string.
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace qel
