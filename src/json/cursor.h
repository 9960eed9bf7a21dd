#pragma once
// A pull reader over one JSON text: the one grammar of the system's JSON reading. The strict
// DOM reader (reader.h) and the typed decoder (decode.h) are both built on it. It reads UTF-8
// text strictly (invalid bytes, lone surrogates and raw control characters in strings are
// refused), never recurses, and remembers the first fault with where reading stopped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/error.h"

namespace qel {

// Arrays and objects (records included) nest at most this deep; skipped values are exempt.
inline constexpr std::size_t kJsonMaxDepth = 128;

// A JSON number as read: an integer without fraction or exponent that fits 64 bits keeps its
// kind (unsigned when not negative, signed when negative; "-0" is unsigned 0); anything else
// is a double.
struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // The first byte of the next value after white space, or -1 at the end of the text.
  int peek();
  // Consumes one byte (after peek said what it is).
  void bump() { ++pos_; }
  // Leaves one level of nesting (a caller that closed a container itself).
  void leave() { --depth_; }

  // Reads a string value at '"' into `out` (escapes decoded). Without escapes the view points
  // into the text; with escapes it points into `scratch`.
  bool read_string(std::string_view& out, std::string& scratch);
  bool read_string(std::string& out);
  // Reads a number at '-' or a digit. A number too large for a double is refused
  // ("number out of range").
  bool read_number(JsonNumber& out);
  // Steps over a number at '-' or a digit, refusing exactly what read_number refuses; the
  // value is only worked out when its text could be out of range.
  bool check_number();
  // Reads "null", "true" or "false" at its first byte.
  bool read_literal(std::string_view word);

  // Objects: begin_object at '{' (counts the depth); then next_key gives each key, with
  // `first` true for the first call, and `more` false once '}' is read; expect_colon before
  // each value. Arrays: begin_array at '['; next_element tells whether an element follows.
  // After the closing bracket the depth is left by itself.
  bool begin_object() { return enter(); }
  bool next_key(bool first, bool& more, std::string_view& key, std::string& scratch);
  bool expect_colon();
  bool begin_array() { return enter(); }
  bool next_element(bool first, bool& more);

  // Skips one whole value of any depth, checking that it is well-formed.
  bool skip_value();
  // After the top-level value: only white space may follow ("trailing characters").
  bool finish();

  // Records a fault at the current position (after the last byte read) or, for a peek fault,
  // one byte further; the first recorded fault stays.
  bool fail(JsonErrorKind kind, std::string message);
  bool fail_at_peek(JsonErrorKind kind, std::string message);
  bool failed() const { return failed_; }
  const JsonError& error() const { return error_; }
  JsonError take_error() { return std::move(error_); }

  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }
  // Goes on reading at byte `offset` with `depth` containers open (a text read in parts).
  void seek(std::size_t offset, std::size_t depth) {
    pos_ = offset;
    depth_ = depth;
  }
  std::string_view text() const { return text_; }

 private:
  bool enter();
  bool object_separator(bool first, bool& more);
  bool array_separator(bool first, bool& more);
  bool skip_scalar(int c);
  bool scan_number(bool& is_integer, std::size_t& end);
  // The rest of a string from pos_ (at a byte the plain scan does not take), its text having
  // begun at `start`; the string is left in rest_. (Not handed back through a reference: a
  // caller's view whose address escapes is stored and read back through memory on every key.)
  bool read_string_rest(std::size_t start, std::string& scratch);
  bool read_escaped(std::string& out);
  // The faults of the separators, kept out of the way of the reading loop.
  // `where`: 0 at an object's first member, 1 after a member, 2 after a comma.
  [[gnu::cold]] bool object_separator_fault(int c, int where);
  [[gnu::cold]] bool array_separator_fault(int c, bool after_comma);
  [[gnu::cold]] bool colon_fault(int c);
  [[gnu::cold]] bool depth_fault();
  bool fail_at_index(JsonErrorKind kind, std::string message, std::size_t index);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  JsonError error_;
  std::string skip_scratch_;
  std::string_view rest_;
};

// The reading loop's steps, kept here so that each reader built on the cursor compiles them
// into its own loop.

namespace json_cursor_detail {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace json_cursor_detail

inline int JsonCursor::peek() {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  while (i < n && json_cursor_detail::is_ws(p[i])) ++i;
  pos_ = i;
  return i < n ? static_cast<unsigned char>(p[i]) : -1;
}

inline bool JsonCursor::enter() {
  ++pos_;
  if (++depth_ > kJsonMaxDepth) return depth_fault();
  return true;
}

inline bool JsonCursor::read_string(std::string_view& out, std::string& scratch) {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_ + 1;  // after the opening quote
  std::size_t i = start;
  // Printable ASCII other than the quote and the backslash stands for itself.
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      out = std::string_view(p + start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (c < 0x20 || c == '\\' || c >= 0x80) break;
    ++i;
  }
  pos_ = i;
  if (!read_string_rest(start, scratch)) return false;
  out = rest_;
  return true;
}

inline bool JsonCursor::object_separator(bool first, bool& more) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    more = false;
    return true;
  }
  if (!first) {
    if (c != ',') return object_separator_fault(c, 1);
    ++pos_;
    c = peek();
  }
  if (c != '"') return object_separator_fault(c, first ? 0 : 2);
  more = true;
  return true;
}

inline bool JsonCursor::array_separator(bool first, bool& more) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    more = false;
    return true;
  }
  if (!first) {
    if (c != ',') return array_separator_fault(c, false);
    ++pos_;
    c = peek();
    if (c == ']' || c < 0) return array_separator_fault(c, true);
  } else if (c < 0) {
    return array_separator_fault(c, false);
  }
  more = true;
  return true;
}

inline bool JsonCursor::next_key(bool first, bool& more, std::string_view& key, std::string& scratch) {
  if (!object_separator(first, more)) return false;
  if (!more) {
    --depth_;
    return true;
  }
  return read_string(key, scratch);
}

inline bool JsonCursor::expect_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return colon_fault(c);
}

inline bool JsonCursor::next_element(bool first, bool& more) {
  if (!array_separator(first, more)) return false;
  if (!more) --depth_;
  return true;
}

inline bool JsonCursor::check_number() {
  // The common shapes (an integer, or one with a fraction, without exponent, under 309
  // characters) are stepped over here: their value lies below 1e308 and is finite. Anything
  // else, faults included, takes read_number's road.
  using json_cursor_detail::is_digit;
  const char* p = text_.data();
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  if (i < n && p[i] == '-') ++i;
  if (i < n && p[i] >= '1' && p[i] <= '9') {
    ++i;
    while (i < n && is_digit(p[i])) ++i;
  } else if (i < n && p[i] == '0') {
    ++i;
  } else {
    i = n + 1;
  }
  if (i < n && p[i] == '.') {
    const std::size_t fraction = ++i;
    while (i < n && is_digit(p[i])) ++i;
    if (i == fraction) i = n + 1;
  }
  const bool plain = i <= n && (i == n || (p[i] != 'e' && p[i] != 'E' && !is_digit(p[i]))) && i - pos_ < 309;
  if (plain) {
    pos_ = i;
    return true;
  }
  JsonNumber ignored;
  return read_number(ignored);
}

}  // namespace qel
