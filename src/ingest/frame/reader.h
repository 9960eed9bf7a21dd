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
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qel::frame {

inline constexpr int kMaxDepth = 128;

namespace detail {
// 1 for bytes that may stand in a string as they are and need no closer look.
inline constexpr std::array<std::uint8_t, 256> kPlain = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = 0;
  t['\\'] = 0;
  return t;
}();
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The exact route for most venue numbers: an optional minus, at most 15 digits in all with at
// most one point among them, no exponent. The digits then form an integer below 2^53 and the
// power of ten is exact, so one division gives the correctly rounded float, as the full
// conversion would. False for any other text (left to the full conversion).
inline bool short_decimal_to_double(const char* first, const char* last, double& out) {
  const char* p = first;
  bool neg = p < last && *p == '-';
  if (neg) ++p;
  std::uint64_t m = 0;
  int digits = 0, frac = 0;
  bool point = false;
  for (; p < last; ++p) {
    char c = *p;
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (!is_digit(c)) return false;
    if (++digits > 15) return false;
    m = m * 10 + static_cast<std::uint64_t>(c - '0');
    frac += point;
  }
  if (digits == 0) return false;
  double v = static_cast<double>(m);
  if (frac > 0) v /= kExactPow10[frac];
  out = neg ? -v : v;
  return true;
}

// Eight bytes at a time (little-endian): a mark in the top bit of each byte that is a quote, a
// backslash, below 0x20 or above 0x7F. Only the lowest mark is exact, which is all that is used.
inline constexpr std::uint64_t k01 = 0x0101010101010101ULL;
inline constexpr std::uint64_t k80 = 0x8080808080808080ULL;
inline std::uint64_t zero_bytes(std::uint64_t v) { return (v - k01) & ~v & k80; }
inline std::uint64_t special_bytes(std::uint64_t x) {
  return zero_bytes(x ^ (k01 * '"')) | zero_bytes(x ^ (k01 * '\\')) | ((x - k01 * 0x20) & ~x & k80) |
         (x & k80);
}

#if defined(__SSE2__)
// Sixteen bytes at `p`: bit i set when byte i is a quote, a backslash, or signed below 0x20
// (control characters and every byte from 0x80), the bytes that end a plain run of a string.
inline unsigned string_stops16(const char* p) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

inline constexpr std::uint64_t kPow10u[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000,
                                            10'000'000, 100'000'000};

// The value of eight ASCII digits loaded little-endian into `x` (first digit lowest).
inline std::uint64_t eight_digit_value(std::uint64_t x) {
  x -= 0x3030303030303030ULL;
  x = (x * 10) + (x >> 8);
  return (((x & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((x >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >> 32;
}

// The run of ASCII digits that starts the eight bytes at `p` (all readable), at most eight: its
// length, and its value in `value`. Each byte is a digit when its high nibble is 3 and adding 6
// keeps it so; a carry out of a byte only comes from a byte that is no digit, so the lowest
// flagged byte is the first one that is not a digit.
inline unsigned digit_run8(const char* p, std::uint64_t& value) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  std::uint64_t flags = ((x & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL) |
                        (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) ^ 0x3030303030303030ULL);
  unsigned n = flags == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(flags)) >> 3;
  if (n == 0) {
    value = 0;
    return 0;
  }
  // The n digits moved to the top bytes behind '0' padding read as eight digits.
  if (n < 8) x = (x << (8 * (8 - n))) | (0x3030303030303030ULL >> (8 * n));
  value = eight_digit_value(x);
  return n;
}

// Eight ASCII digits at `p` as their value; false when any of the eight is not a digit.
inline bool eight_digits(const char* p, std::uint64_t& value) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  if (((x & 0xF0F0F0F0F0F0F0F0ULL) | (((x + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) !=
      0x3333333333333333ULL)
    return false;
  value = eight_digit_value(x);
  return true;
}
}  // namespace detail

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
  // The same, also giving the number's exact count of 1e-9 when it is written as a plain decimal
  // of at most 15 digits, 9 of them before the point and 9 after it (kNotNanoUnits otherwise).
  // The float of such a text is the nearest to a decimal that no other decimal of 15 digits
  // shares, so this count is also what the float's shortest text gives.
  static constexpr std::int64_t kNotNanoUnits = INT64_MIN;
  bool read_f64(double& out, std::int64_t& nano_units) noexcept;
  // A string without escapes, as a view into the frame.
  bool read_text(std::string_view& out) noexcept;
  // Any string: a view into the frame, or into the reader's scratch when it had escapes. The view
  // lives as long as the reader.
  bool read_owned_text(std::string_view& out) noexcept;
  // Skips one whole value, checking it; gives its kind and its bytes when asked.
  bool skip_value(ValueKind* kind = nullptr, std::string_view* span = nullptr) noexcept;
  // skip_value for the values of unlisted keys, most of them strings, which are checked inline.
  bool skip_unlisted() noexcept {
    if (!failed() && at('"')) {
      const char *body, *close;
      bool escaped;
      return scan_string(body, close, escaped);
    }
    if (!failed() && p_ < end_ && (detail::is_digit(*p_) || *p_ == '-')) return skip_number();
    return skip_value();
  }

  // Objects: enter_object(more); while (more) { read_key(key); <value>; object_next(more); }
  bool enter_object(bool& more) noexcept;
  bool object_next(bool& more) noexcept;
  // A key as written between its quotes; `escaped` tells whether it holds escape sequences.
  struct Key {
    std::string_view raw;
    bool escaped = false;
    bool operator==(std::string_view listed) const noexcept {
      return escaped ? escaped_equals(listed) : raw == listed;
    }
    bool escaped_equals(std::string_view listed) const noexcept;
  };
  bool read_key(Key& key) noexcept;
  // The sixteen bytes after the opening quote of the next key (nothing consumed); false when the
  // next byte is no quote or fewer than sixteen bytes follow it.
  bool key_window(const char*& body) noexcept {
    if (p_ == end_ || *p_ != '"') skip_ws();
    if (end_ - p_ < 17 || *p_ != '"') return false;
    body = p_ + 1;
    return true;
  }
  // Takes a key the caller matched in place, whose closing quote is at `close`, and its colon.
  bool take_key(const char* close) noexcept {
    p_ = close + 1;
    return take_colon();
  }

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
  // Frames rarely hold white space between tokens: the callers look for the byte they expect
  // first and skip white space only when it is not there.
  static bool is_ws(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skip_ws() noexcept {
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }
  // Skips white space; true when the next byte is `c` (nothing consumed).
  bool at(char c) noexcept {
    if (p_ < end_ && *p_ == c) return true;
    skip_ws();
    return p_ < end_ && *p_ == c;
  }
  template <class T>
  bool read_integer(T& out, bool is_signed, std::string_view expected) noexcept;
  bool read_f64_units(double& out, std::int64_t* nano_units) noexcept;
  bool fail_at(ErrorCode code, const char* at) noexcept;
  bool take_colon() noexcept;
  bool expect_kind(ValueKind want, std::string_view expected) noexcept;
  bool scan_string(const char*& body, const char*& close, bool& escaped) noexcept;
  bool scan_string_slow(const char* p, const char*& close, bool& escaped) noexcept;
  bool scan_number(const char*& first, bool& integral) noexcept;
  // Checks the number at the reader's position (for the failure it gives).
  bool scan_number_only() noexcept {
    const char* f;
    bool integral;
    return scan_number(f, integral);
  }
  bool skip_number() noexcept;
  bool skip_literal(std::string_view word) noexcept;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Error error_;
  std::string scratch_;
};

// ---- Hot paths, inline so that record reading compiles into straight code.

inline bool Reader::scan_string(const char*& body, const char*& close, bool& escaped) noexcept {
  const char* p = p_ + 1;
  body = p;
  escaped = false;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a quote, a backslash, or a byte that is signed below 0x20 (control
  // characters and every byte from 0x80) ends the plain run.
  for (;;) {
    if (end_ - p < 16) {
      while (p < end_ && detail::kPlain[static_cast<unsigned char>(*p)]) ++p;
      break;
    }
    if (unsigned m = detail::string_stops16(p)) {
      p += __builtin_ctz(m);
      break;
    }
    p += 16;
  }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  for (;;) {
    if (end_ - p < 8) {
      while (p < end_ && detail::kPlain[static_cast<unsigned char>(*p)]) ++p;
      break;
    }
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (std::uint64_t m = detail::special_bytes(x)) {
      p += __builtin_ctzll(m) >> 3;
      break;
    }
    p += 8;
  }
#else
  while (p < end_ && detail::kPlain[static_cast<unsigned char>(*p)]) ++p;
#endif
  if (p < end_ && *p == '"') {
    close = p;
    p_ = p + 1;
    return true;
  }
  return scan_string_slow(p, close, escaped);
}

inline bool Reader::peek(ValueKind& kind) noexcept {
  if (failed()) return false;
  if (p_ == end_ || is_ws(*p_)) {
    skip_ws();
    if (p_ == end_) return fail_at(ErrorCode::UnexpectedEnd, p_);
  }
  switch (*p_) {
    case '{': kind = ValueKind::Object; return true;
    case '[': kind = ValueKind::Array; return true;
    case '"': kind = ValueKind::String; return true;
    case 't':
    case 'f': kind = ValueKind::Bool; return true;
    case 'n': kind = ValueKind::Null; return true;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      kind = ValueKind::Number;
      return true;
    default:
      return fail_at(ErrorCode::ExpectedValue, p_);
  }
}

inline bool Reader::expect_kind(ValueKind want, std::string_view expected) noexcept {
  ValueKind k = ValueKind::Null;
  if (!peek(k)) return false;
  if (k != want) return fail_type(k, expected);
  return true;
}

inline bool Reader::skip_literal(std::string_view word) noexcept {
  std::size_t left = static_cast<std::size_t>(end_ - p_);
  std::size_t n = word.size() < left ? word.size() : left;
  for (std::size_t i = 0; i < n; ++i) {
    if (p_[i] != word[i]) return fail_at(ErrorCode::ExpectedValue, p_ + i);
  }
  if (n < word.size()) return fail_at(ErrorCode::UnexpectedEnd, end_);
  p_ += word.size();
  return true;
}

inline bool Reader::scan_number(const char*& first, bool& integral) noexcept {
  const char* p = p_;
  first = p;
  integral = true;
  if (*p == '-') ++p;
  if (p == end_) return fail_at(ErrorCode::UnexpectedEnd, p);
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (p < end_ && detail::is_digit(*p)) ++p;
  } else {
    return fail_at(ErrorCode::InvalidNumber, p);
  }
  if (p < end_ && *p == '.') {
    ++p;
    integral = false;
    if (p == end_) return fail_at(ErrorCode::UnexpectedEnd, p);
    if (!detail::is_digit(*p)) return fail_at(ErrorCode::InvalidNumber, p);
    while (p < end_ && detail::is_digit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    integral = false;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_) return fail_at(ErrorCode::UnexpectedEnd, p);
    if (!detail::is_digit(*p)) return fail_at(ErrorCode::InvalidNumber, p);
    while (p < end_ && detail::is_digit(*p)) ++p;
  }
  p_ = p;
  return true;
}

inline bool Reader::read_bool(bool& out) noexcept {
  if (!expect_kind(ValueKind::Bool, "a boolean")) return false;
  if (*p_ == 't') {
    out = true;
    return skip_literal("true");
  }
  out = false;
  return skip_literal("false");
}

template <class T>
[[gnu::always_inline]] inline bool Reader::read_integer(T& out, bool is_signed, std::string_view expected) noexcept {
  const char* p = p_;
  bool neg = p < end_ && *p == '-';
  if (neg) ++p;
  if (p == end_ || !detail::is_digit(*p)) {
    if (neg || p == end_ || !is_ws(*p)) return expect_kind(ValueKind::Number, expected) && scan_number_only();
    skip_ws();
    p = p_;
    neg = p < end_ && *p == '-';
    if (neg) ++p;
    if (p == end_ || !detail::is_digit(*p)) return expect_kind(ValueKind::Number, expected) && scan_number_only();
  }
  // Digits straight into the magnitude; more than 19 digits always overflows 64 bits.
  const char* first = p;
  std::uint64_t mag = 0;
  if (*p == '0') {
    ++p;
  } else {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Up to sixteen digits by whole words (at most 16 < 19: no overflow on the way).
    if (end_ - p >= 8) {
      std::uint64_t v;
      unsigned n = detail::digit_run8(p, v);
      mag = v;
      p += n;
      if (n == 8 && end_ - p >= 8) {
        n = detail::digit_run8(p, v);
        mag = mag * detail::kPow10u[n] + v;
        p += n;
      }
    }
#endif
    while (p < end_ && detail::is_digit(*p) && p - first < 19) mag = mag * 10 + static_cast<std::uint64_t>(*p++ - '0');
    if (p < end_ && detail::is_digit(*p)) {
      if (mag > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(*p - '0')) / 10) {
        mag = 0;
        first = nullptr;  // overflow
      } else {
        mag = mag * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      ++p;
      if (p < end_ && detail::is_digit(*p)) first = nullptr;
      while (p < end_ && detail::is_digit(*p)) ++p;
    }
  }
  if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) {
    // A fraction or exponent: a number, but not an integer (checked as a number first).
    const char* f;
    bool integral;
    if (!scan_number(f, integral)) return false;
    p_ = f;
    return fail_type(ValueKind::Number, expected);
  }
  const char* start = p_;
  if (first == nullptr) return fail_at(ErrorCode::IntegerOutOfRange, start);
  if (is_signed) {
    const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (mag > limit) return fail_at(ErrorCode::IntegerOutOfRange, start);
    out = static_cast<T>(neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag));
  } else {
    if (neg && mag != 0) return fail_at(ErrorCode::IntegerOutOfRange, start);
    out = static_cast<T>(mag);
  }
  p_ = p;
  return true;
}

inline bool Reader::read_i64(std::int64_t& out) noexcept { return read_integer(out, true, "i64"); }

inline bool Reader::read_u64(std::uint64_t& out) noexcept { return read_integer(out, false, "u64"); }

inline bool Reader::read_text(std::string_view& out) noexcept {
  if (!at('"')) return expect_kind(ValueKind::String, "a borrowed string");
  const char* start = p_;
  const char *body, *close;
  bool escaped;
  if (!scan_string(body, close, escaped)) return false;
  if (escaped) {
    p_ = start;
    return fail(ErrorCode::EscapeInText, {}, "a borrowed string");
  }
  out = std::string_view(body, static_cast<std::size_t>(close - body));
  return true;
}

inline bool Reader::read_key(Key& key) noexcept {
  if (!at('"')) return fail_at(p_ == end_ ? ErrorCode::UnexpectedEnd : ErrorCode::KeyMustBeString, p_);
  const char *body, *close;
  if (!scan_string(body, close, key.escaped)) return false;
  key.raw = std::string_view(body, static_cast<std::size_t>(close - body));
  return take_colon();
}

inline bool Reader::take_colon() noexcept {
  if (p_ < end_ && *p_ == ':') {
    ++p_;
    return true;
  }
  if (!at(':')) return fail_at(p_ == end_ ? ErrorCode::UnexpectedEnd : ErrorCode::ExpectedColon, p_);
  ++p_;
  return true;
}

inline bool Reader::enter_object(bool& more) noexcept {
  if (!at('{')) return expect_kind(ValueKind::Object, "a map");
  if (++depth_ > kMaxDepth) return fail_at(ErrorCode::DepthExceeded, p_);
  ++p_;
  skip_ws();
  if (p_ == end_) return fail_at(ErrorCode::UnexpectedEnd, p_);
  if (*p_ == '}') {
    ++p_;
    --depth_;
    more = false;
  } else {
    more = true;
  }
  return true;
}

inline bool Reader::object_next(bool& more) noexcept {
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    more = true;
    return true;
  }
  skip_ws();
  if (p_ < end_) {
    if (*p_ == ',') {
      ++p_;
      more = true;
      return true;
    }
    if (*p_ == '}') {
      ++p_;
      --depth_;
      more = false;
      return true;
    }
  }
  return fail_at(p_ == end_ ? ErrorCode::UnexpectedEnd : ErrorCode::ExpectedCommaOrObjectEnd, p_);
}

inline bool Reader::enter_array(bool& more) noexcept {
  if (!at('[')) return expect_kind(ValueKind::Array, "a sequence");
  if (++depth_ > kMaxDepth) return fail_at(ErrorCode::DepthExceeded, p_);
  ++p_;
  skip_ws();
  if (p_ == end_) return fail_at(ErrorCode::UnexpectedEnd, p_);
  if (*p_ == ']') {
    ++p_;
    --depth_;
    more = false;
  } else {
    more = true;
  }
  return true;
}

inline bool Reader::array_next(bool& more) noexcept {
  if (failed()) return false;
  if (p_ == end_ || *p_ != ',') skip_ws();
  if (p_ == end_) return fail_at(ErrorCode::UnexpectedEnd, p_);
  if (*p_ == ',') {
    ++p_;
    if (p_ == end_ || is_ws(*p_)) skip_ws();
    if (p_ < end_ && *p_ == ']') return fail_at(ErrorCode::TrailingComma, p_);
    more = true;
    return true;
  }
  if (*p_ == ']') {
    ++p_;
    --depth_;
    more = false;
    return true;
  }
  return fail_at(ErrorCode::ExpectedCommaOrArrayEnd, p_);
}

inline bool Reader::finish() noexcept {
  if (failed()) return false;
  skip_ws();
  if (p_ != end_) return fail_at(ErrorCode::TrailingCharacters, p_);
  return true;
}

// Appends the unescaped form of a string body (between the quotes) that scan_string accepted.
void unescape(std::string_view raw, std::string& out);

}  // namespace qel::frame
