/*
 * Holds the out-of-line parts of a JSON cursor that walks a text by position: string reading with
 * escape decoding, number scanning and conversion, skipping of whole values, and the error
 * reporting they share. Every failure passes through fail_at_index, which keeps only the first
 * error with its line and column, so later failures leave the original report. Strings come back
 * as views into the text when they hold no escapes, and into a scratch string once escapes had to
 * be decoded. skip_value walks nested containers with an explicit stack of closing brackets, using
 * array_separator, object_separator and expect_colon for the punctuation rules.
 */
#include "json/cursor.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

#include "core/text.h"

namespace qel {
namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kInvalidUnicode = "invalid unicode code point";

using json_cursor_detail::is_ws;
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

bool JsonCursor::fail_at_index(JsonErrorKind kind, std::string message, std::size_t index) {
  if (failed_) return false;
  failed_ = true;
  // fail_at_peek passes pos_ + 1, which can lie past the end, so the index is clamped.
  if (index > text_.size()) index = text_.size();
  std::string_view before = text_.substr(0, index);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) {
    if (text_[i] == '\n') ++line;
  }
  error_.kind = kind;
  error_.message = std::move(message);
  error_.line = line;
  error_.column = index - line_start;
  return false;
}

bool JsonCursor::fail(JsonErrorKind kind, std::string message) {
  return fail_at_index(kind, std::move(message), pos_);
}

bool JsonCursor::fail_at_peek(JsonErrorKind kind, std::string message) {
  return fail_at_index(kind, std::move(message), pos_ + 1);
}

// pos_ is on the word's first character, which the caller already matched, so checking starts at
// word[1].
bool JsonCursor::read_literal(std::string_view word) {
  ++pos_;
  for (std::size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return fail(JsonErrorKind::Syntax, kEofValue);
    char c = text_[pos_++];
    if (c != word[k]) return fail(JsonErrorKind::Syntax, "expected ident");
  }
  return true;
}

// While no backslash appears the result is a view straight into text_; at the first one the prefix
// is copied into scratch and read_escaped finishes, so rest_ then views scratch and lives only as
// long as it does.
bool JsonCursor::read_string_rest(std::size_t start, std::string& scratch) {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      rest_ = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      scratch.assign(text_.data() + start, pos_ - start);
      if (!read_escaped(scratch)) return false;
      rest_ = scratch;
      return true;
    }
    // Raw bytes below 0x20 are not allowed inside JSON strings; they must be escaped.
    if (c < 0x20) {
      ++pos_;
      return fail(JsonErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      ++pos_;
    } else {
      // Bytes of 0x80 and above must begin a valid UTF-8 sequence; a length of 0 marks an invalid
      // one.
      std::size_t len = utf8_char_length(text_, pos_);
      if (len == 0) {
        ++pos_;
        return fail(JsonErrorKind::Syntax, kInvalidUnicode);
      }
      pos_ += len;
    }
  }
  return fail(JsonErrorKind::Syntax, kEofString);
}

// When v views a non-empty scratch, escapes were decoded and scratch is moved out; otherwise v
// views text_ and is copied.
bool JsonCursor::read_string(std::string& out) {
  std::string_view v;
  std::string scratch;
  if (!read_string(v, scratch)) return false;
  if (v.data() == scratch.data() && !scratch.empty()) {
    out = std::move(scratch);
  } else {
    out.assign(v);
  }
  return true;
}

// Continues a string at a backslash; `out` holds what came before it.
bool JsonCursor::read_escaped(std::string& out) {
  const std::size_t n = text_.size();
  auto read_hex4 = [&](char32_t& cp) {
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= n) return fail(JsonErrorKind::Syntax, kEofString);
      int h = hex_digit_value(text_[pos_++]);
      if (h < 0) return fail(JsonErrorKind::Syntax, "invalid escape");
      cp = cp * 16 + static_cast<char32_t>(h);
    }
    return true;
  };
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= n) return fail(JsonErrorKind::Syntax, kEofString);
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          char32_t cp = 0;
          if (!read_hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(JsonErrorKind::Syntax, "lone trailing surrogate in hex escape");
          }
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // pos_ + 1 >= n also catches a high surrogate at the very end of the text.
            if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return fail(JsonErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            pos_ += 2;
            char32_t low = 0;
            if (!read_hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) {
              return fail(JsonErrorKind::Syntax, "lone leading surrogate in hex escape");
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail(JsonErrorKind::Syntax, "invalid escape");
      }
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return fail(JsonErrorKind::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
    } else {
      std::size_t len = utf8_char_length(text_, pos_);
      if (len == 0) {
        ++pos_;
        return fail(JsonErrorKind::Syntax, kInvalidUnicode);
      }
      out.append(text_.data() + pos_, len);
      pos_ += len;
    }
  }
  return fail(JsonErrorKind::Syntax, kEofString);
}

// Scans one number's text from pos_ (at '-' or a digit) and checks its shape.
bool JsonCursor::scan_number(bool& is_integer, std::size_t& end) {
  const std::size_t n = text_.size();
  // at returns -1 past the end, so the checks below need no separate bounds tests.
  auto at = [&](std::size_t i) -> int {
    return i < n ? static_cast<unsigned char>(text_[i]) : -1;
  };
  // pos_ moves to the offending index so the report points there; at the end of text it reports
  // EOF instead.
  auto bad = [&](std::size_t i) {
    pos_ = i;
    if (at(i) < 0) return fail(JsonErrorKind::Syntax, kEofValue);
    return fail_at_peek(JsonErrorKind::Syntax, "invalid number");
  };
  std::size_t i = pos_;
  is_integer = true;
  if (at(i) == '-') ++i;
  // A leading zero may not be followed by another digit: "01" and "-01" fail at the second digit.
  if (at(i) == '0') {
    ++i;
    if (is_digit(at(i))) return bad(i);
  } else if (is_digit(at(i))) {
    while (is_digit(at(i))) ++i;
  } else {
    return bad(i);
  }
  if (at(i) == '.') {
    is_integer = false;
    ++i;
    if (!is_digit(at(i))) return bad(i);
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    is_integer = false;
    ++i;
    if (at(i) == '+' || at(i) == '-') ++i;
    if (!is_digit(at(i))) return bad(i);
    while (is_digit(at(i))) ++i;
  }
  // pos_ is left at the number's start; callers move it to end themselves.
  end = i;
  return true;
}

bool JsonCursor::read_number(JsonNumber& out) {
  bool is_integer = true;
  std::size_t end = 0;
  if (!scan_number(is_integer, end)) return false;
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + end;
  pos_ = end;
  // Integers are first read as a uint64 magnitude; a negative one fits int64 up to 2^63, which is
  // set to INT64_MIN directly because negating 2^63 as int64 would overflow.
  if (is_integer) {
    bool negative = *first == '-';
    std::uint64_t mag = 0;
    auto r = std::from_chars(first + (negative ? 1 : 0), last, mag);
    if (r.ec == std::errc() && r.ptr == last) {
      if (!negative || mag == 0) {  // "-0" is the integer 0
        out.kind = JsonNumber::Kind::Unsigned;
        out.u = mag;
        return true;
      }
      if (mag <= (std::uint64_t{1} << 63)) {
        out.kind = JsonNumber::Kind::Signed;
        out.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return true;
      }
    }
    // beyond 64 bits: read as a float below
  }
  double d = 0;
  // Float text and integers beyond 64 bits, such as 18446744073709551616, both convert here.
  auto r = std::from_chars(first, last, d);
  if (r.ec == std::errc::result_out_of_range) {
    // Tells overflow (refused) from underflow (a zero or the nearest subnormal).
    std::string copy(first, last);
    // The copy gives strtod the NUL terminator the number lacks inside text_; on overflow strtod
    // returns HUGE_VAL, which isfinite then refuses.
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(d)) return fail(JsonErrorKind::Syntax, "number out of range");
  out.kind = JsonNumber::Kind::Float;
  out.f = d;
  return true;
}

bool JsonCursor::depth_fault() { return fail(JsonErrorKind::Syntax, "recursion limit exceeded"); }

// where is 1 after a member and 2 after a comma; any other value gets only the generic EOF or key
// message.
bool JsonCursor::object_separator_fault(int c, int where) {
  if (where == 1) {  // after a member: a comma or the end
    if (c < 0) return fail_at_peek(JsonErrorKind::Syntax, kEofObject);
    return fail_at_peek(JsonErrorKind::Syntax, "expected `,` or `}`");
  }
  if (where == 2) {  // after a comma: a key
    if (c == '}') return fail_at_peek(JsonErrorKind::Syntax, "trailing comma");
    if (c < 0) return fail_at_peek(JsonErrorKind::Syntax, kEofValue);
  }
  if (c < 0) return fail_at_peek(JsonErrorKind::Syntax, kEofObject);
  return fail_at_peek(JsonErrorKind::Syntax, "key must be a string");
}

bool JsonCursor::array_separator_fault(int c, bool after_comma) {
  if (after_comma) {
    if (c == ']') return fail_at_peek(JsonErrorKind::Syntax, "trailing comma");
    return fail_at_peek(JsonErrorKind::Syntax, kEofValue);
  }
  if (c < 0) return fail_at_peek(JsonErrorKind::Syntax, kEofList);
  return fail_at_peek(JsonErrorKind::Syntax, "expected `,` or `]`");
}

bool JsonCursor::colon_fault(int c) {
  if (c < 0) return fail_at_peek(JsonErrorKind::Syntax, kEofObject);
  return fail_at_peek(JsonErrorKind::Syntax, "expected `:`");
}

// c is the peeked character, -1 at end of text; strings are read into skip_scratch_ and dropped,
// and numbers are scanned but not converted.
bool JsonCursor::skip_scalar(int c) {
  switch (c) {
    case '"': {
      std::string_view v;
      return read_string(v, skip_scratch_);
    }
    case 'n': return read_literal("null");
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case -1: return fail_at_peek(JsonErrorKind::Syntax, kEofValue);
    default:
      if (c == '-' || is_digit(c)) {
        bool is_integer = false;
        std::size_t end = 0;
        if (!scan_number(is_integer, end)) return false;
        pos_ = end;
        return true;
      }
      return fail_at_peek(JsonErrorKind::Syntax, "expected value");
  }
}

// open holds one closing bracket per container entered, so depth grows a string rather than the
// call stack; first tells the separator helper that the newest container has no element yet.
bool JsonCursor::skip_value() {
  std::string open;  // the closing bracket of each container being skipped
  for (;;) {
    int c = peek();
    bool first = false;
    if (c == '[' || c == '{') {
      ++pos_;
      open.push_back(c == '[' ? ']' : '}');
      first = true;
    } else if (!skip_scalar(c)) {
      return false;
    }
    for (;;) {
      // After each value, finished containers are closed one by one until one has more members; an
      // object member's key and colon are consumed here before its value is read.
      if (open.empty()) return true;
      bool more = false;
      if (open.back() == ']') {
        if (!array_separator(first, more)) return false;
      } else {
        if (!object_separator(first, more)) return false;
        if (more) {
          std::string_view key;
          if (!read_string(key, skip_scratch_) || !expect_colon()) return false;
        }
      }
      if (more) break;
      open.pop_back();
      first = false;
    }
  }
}

bool JsonCursor::finish() {
  // Any non-whitespace character left after the value fails the whole text.
  if (peek() >= 0) return fail_at_peek(JsonErrorKind::Syntax, "trailing characters");
  return true;
}

}  // namespace qel
