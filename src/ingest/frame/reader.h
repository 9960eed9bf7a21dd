#pragma once
// Strict, zero-copy pull reader of one recorded JSON frame.
//
// The reader walks the frame text once, front to back, and hands out values as views into it:
// a text without escapes is never copied; an "owned" text with escapes is unescaped into one
// scratch buffer that the reader reserves once at the frame's size. Every value it skips is still
// checked against the JSON grammar (numbers that overflow a 64-bit float, invalid UTF-8, lone
// surrogate escapes and control characters fail), and containers nest at most 128 deep.
//
// A failure stops the reader for good: every later call returns false and error() keeps the first
// cause. Failure texts are built only when error_text() is asked for.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::frame {

inline constexpr int kMaxDepth = 128;

enum class ValueKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

enum class ErrorCode : std::uint8_t {
  None,
  UnexpectedEnd,           // the text ends inside a value
  ExpectedValue,           // a byte that starts no value
  TrailingCharacters,      // something other than white space after the value
  ExpectedColon,
  ExpectedCommaOrObjectEnd,
  ExpectedCommaOrArrayEnd,
  KeyMustBeString,
  TrailingComma,
  InvalidNumber,
  NumberOutOfRange,        // a number beyond the 64-bit float range
  InvalidEscape,
  ControlCharacter,        // an unescaped byte below 0x20 inside a string
  InvalidUtf8,
  LoneSurrogate,
  DepthExceeded,
  InvalidType,             // a value of another JSON type than the field takes
  EscapeInText,            // a text field (read in place) holds an escape sequence
  IntegerOutOfRange,       // an integer that does not fit the field
  DuplicateField,
  MissingField,
  InvalidLength,           // the array form of a record has too few or too many values
  NoVariant,               // a value fits none of the shapes a field allows
};

// The first failure of a reader. `name` and `expected` point at static texts (field keys and
// record names of the field tables), so an Error is a plain value.
struct Error {
  ErrorCode code = ErrorCode::None;
  ValueKind found = ValueKind::Null;  // InvalidType
  std::uint32_t offset = 0;           // byte offset in the frame where the failure was seen
  std::uint32_t count = 0;            // InvalidLength: the number of values present
  std::string_view name;              // field key or record name
  std::string_view expected;          // what the field takes ("i64", "a string", "struct Row")
};

// "missing field `T`", "invalid type: string, expected i64", ...
std::string error_message(const Error& error);
// 1-based line and column of the failure in the frame text.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};
Position error_position(const Error& error, std::string_view frame);
// The message followed by " at line L column C".
std::string error_text(const Error& error, std::string_view frame);
std::string_view kind_name(ValueKind kind);

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  bool failed() const noexcept { return error_.code != ErrorCode::None; }
  const Error& error() const noexcept { return error_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

  // Skips white space and tells the kind of the value that starts there.
  bool peek(ValueKind& kind) noexcept;
  // True when the next value is null; consumes it then.
  bool take_null() noexcept;

  bool read_bool(bool& out) noexcept;
  // Integers: a number without fraction or exponent that fits the type.
  bool read_i64(std::int64_t& out) noexcept;
  bool read_u64(std::uint64_t& out) noexcept;
  // Any number, as the nearest 64-bit float.
  bool read_f64(double& out) noexcept;
  // A string without escapes, as a view into the frame.
  bool read_text(std::string_view& out) noexcept;
  // Any string: a view into the frame, or into the reader's scratch when it had escapes. The view
  // lives as long as the reader.
  bool read_owned_text(std::string_view& out) noexcept;
  // Skips one whole value, checking it; gives its kind and its bytes when asked.
  bool skip_value(ValueKind* kind = nullptr, std::string_view* span = nullptr) noexcept;

  // Objects: enter_object(more); while (more) { read_key(key); <value>; object_next(more); }
  bool enter_object(bool& more) noexcept;
  bool object_next(bool& more) noexcept;
  // A key as written between its quotes; `escaped` tells whether it holds escape sequences.
  struct Key {
    std::string_view raw;
    bool escaped = false;
    bool operator==(std::string_view listed) const noexcept;
  };
  bool read_key(Key& key) noexcept;

  // Arrays: enter_array(more); while (more) { <value>; array_next(more); }
  bool enter_array(bool& more) noexcept;
  bool array_next(bool& more) noexcept;

  // Only white space may follow the value.
  bool finish() noexcept;

  // A failure of the caller's own rules (types, fields), kept as the reader's error.
  bool fail(ErrorCode code, std::string_view name = {}, std::string_view expected = {}) noexcept;
  bool fail_type(ValueKind found, std::string_view expected) noexcept;
  bool fail_length(std::uint32_t count, std::string_view record) noexcept;

  // Going back to an earlier point of the same frame (a value tried in a second shape).
  struct Mark {
    const char* p;
    int depth;
    std::size_t scratch;
  };
  Mark mark() const noexcept { return {p_, depth_, scratch_.size()}; }
  void rewind(const Mark& m) noexcept;

 private:
  void skip_ws() noexcept {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool fail_at(ErrorCode code, const char* at) noexcept;
  bool expect_kind(ValueKind want, std::string_view expected) noexcept;
  bool scan_string(const char*& body, const char*& close, bool& escaped) noexcept;
  bool scan_number(const char*& first, bool& integral) noexcept;
  bool skip_number() noexcept;
  bool skip_literal(std::string_view word) noexcept;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Error error_;
  std::string scratch_;
};

// Appends the unescaped form of a string body (between the quotes) that scan_string accepted.
void unescape(std::string_view raw, std::string& out);

}  // namespace qel::frame
