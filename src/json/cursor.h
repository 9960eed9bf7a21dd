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
  bool begin_object();
  bool next_key(bool first, bool& more, std::string_view& key, std::string& scratch);
  bool expect_colon();
  bool begin_array();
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
  std::string_view text() const { return text_; }

 private:
  bool enter();
  bool object_separator(bool first, bool& more);
  bool array_separator(bool first, bool& more);
  bool skip_scalar(int c);
  bool scan_number(bool& is_integer, std::size_t& end);
  bool read_escaped(std::string& out);
  bool fail_at_index(JsonErrorKind kind, std::string message, std::size_t index);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  JsonError error_;
  std::string skip_scratch_;
};

}  // namespace qel
