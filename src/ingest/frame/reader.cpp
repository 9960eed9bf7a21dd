/*
 * Carries the out-of-line work of the frame reader: number checks and float conversion, the
 * careful string scan with escape, surrogate and UTF-8 checks, unescaping into the scratch buffer,
 * skipping of whole values, and the recording and wording of failures. The inline string scan in
 * the header hands over to scan_string_slow at the first byte that is not plain printable ASCII.
 * Failures are recorded through fail_at, which keeps only the first code and its offset;
 * error_message and error_position turn them into text afterwards, given the same frame.
 */
#include "ingest/frame/reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace qel::frame {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads four hex digits at p (the caller checked there are four bytes).
int hex4(const char* p) {
  // Returns -1 as soon as one of the four is not a hex digit, otherwise a value up to 0xFFFF;
  // "00e9" gives ((0*16+0)*16+14)*16+9 = 233.
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_digit_value(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}


// Unescapes a checked string body through `put(const char*, size)`.
template <class Put>
void unescape_with(std::string_view raw, Put&& put) {
  const char* p = raw.data();
  const char* end = p + raw.size();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    if (p != run) put(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    // p[1] is in range because a checked body never ends on a lone backslash.
    char e = p[1];
    p += 2;
    char one;
    switch (e) {
      case 'b': one = '\b'; break;
      case 'f': one = '\f'; break;
      case 'n': one = '\n'; break;
      case 'r': one = '\r'; break;
      case 't': one = '\t'; break;
      case 'u': {
        std::uint32_t cp = static_cast<std::uint32_t>(hex4(p));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The partner escape follows right behind: p + 2 skips its backslash and u, and p += 6
          // passes all six of its bytes. The pair D800 and DC00 gives 0x10000 + (0 << 10) + 0 =
          // 0x10000, the first code point past the basic plane.
          std::uint32_t lo = static_cast<std::uint32_t>(hex4(p + 2));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        char buf[4];
        std::size_t n = encode_utf8(cp, buf);
        put(buf, n);
        continue;
      }
      // The remaining escapes stand for their own byte.
      default: one = e; break;  // " \ /
    }
    put(&one, 1);
  }
}

// Decimal exponent of a number's leading significant digit, saturated; decides whether a value
// that the float conversion calls out of range overflowed (positive) or underflowed.
long long leading_exponent(const char* p, const char* end) {
  // The result is the count of significant whole digits (or minus the zeros right after the point
  // when there are none) plus the exponent: "123.4e5" gives 3 + 5 = 8, "0.00123e-300" gives -2 -
  // 300 = -302. Both parts stop at a billion, so the sum cannot overflow.
  if (p < end && *p == '-') ++p;
  long long lead = 0;
  bool seen = false;
  while (p < end && is_digit(*p)) {
    if (seen || *p != '0') {
      seen = true;
      if (lead < 1'000'000'000) ++lead;
    }
    ++p;
  }
  if (p < end && *p == '.') {
    ++p;
    while (p < end && is_digit(*p)) {
      if (!seen) {
        if (*p != '0') seen = true;
        else if (lead > -1'000'000'000) --lead;
      }
      ++p;
    }
  }
  long long exp = 0;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool neg = false;
    if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
    while (p < end && is_digit(*p)) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*p - '0');
      ++p;
    }
    if (neg) exp = -exp;
  }
  return lead + exp;
}

// Converts a checked number text; false when it overflows the float range.
bool to_double(const char* first, const char* last, double& out) {
  // The exact short route first; from_chars handles the rest and, on a value past the float range,
  // reports result_out_of_range and leaves out untouched.
  if (detail::short_decimal_to_double(first, last, out)) return true;
  auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
  (void)ptr;
  if (ec == std::errc()) return true;
  // The text is already checked, so only range can fail, and the leading exponent tells the side:
  // "1e400" gives 401 and fails, "1e-400" gives -399 and becomes a zero that keeps the text's
  // sign.
  if (leading_exponent(first, last) > 0) return false;
  out = *first == '-' ? -0.0 : 0.0;
  return true;
}

}  // namespace

Reader::Reader(std::string_view text) noexcept
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

// Only the first failure is kept; later calls leave code and offset alone. The offset is clamped
// to the 32 bits Error holds.
bool Reader::fail_at(ErrorCode code, const char* at) noexcept {
  if (failed()) return false;
  error_.code = code;
  std::size_t off = static_cast<std::size_t>(at - begin_);
  error_.offset = off > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(off);
  return false;
}

bool Reader::fail(ErrorCode code, std::string_view name, std::string_view expected) noexcept {
  if (failed()) return false;
  // The guard above makes this the first failure, so the fields written after fail_at belong to
  // it; the offset is the reader's current position.
  fail_at(code, p_);
  error_.name = name;
  error_.expected = expected;
  return false;
}

bool Reader::fail_type(ValueKind found, std::string_view expected) noexcept {
  if (failed()) return false;
  fail_at(ErrorCode::InvalidType, p_);
  error_.found = found;
  error_.expected = expected;
  return false;
}

bool Reader::fail_length(std::uint32_t count, std::string_view record) noexcept {
  if (failed()) return false;
  fail_at(ErrorCode::InvalidLength, p_);
  error_.count = count;
  error_.name = record;
  return false;
}

// Restores position, depth and scratch length and clears any failure, so a value can be read again
// in another shape. Texts unescaped after the mark lose their place in scratch: later unescapes
// overwrite those bytes, so their views must not be used past the rewind.
void Reader::rewind(const Mark& m) noexcept {
  p_ = m.p;
  depth_ = m.depth;
  scratch_.resize(m.scratch);
  error_ = Error{};
}

bool Reader::skip_number() noexcept {
  const char* first = p_;
  bool integral;
  if (!scan_number(first, integral)) return false;
  // Without an exponent, a number of at most 308 characters is always a finite float.
  if (p_ - first <= 308) {
    if (integral) return true;
    // Walks back over the trailing digits to the byte before them: only an exponent leaves 'e',
    // 'E' or a sign there, as in "1.5e10" or "2E+5"; "12.5" stops on the point and needs no
    // conversion.
    const char* q = p_ - 1;
    while (q > first && detail::is_digit(*q)) --q;
    if (*q != 'e' && *q != 'E' && *q != '+' && *q != '-') return true;
  }
  double v;
  // The float is converted only to find an overflow; its value is dropped.
  if (!to_double(first, p_, v)) return fail_at(ErrorCode::NumberOutOfRange, first);
  return true;
}

// Reads a number as a float, and its count of 1e-9 when asked.
[[gnu::always_inline]] inline bool Reader::read_f64_units(double& out,
                                                          std::int64_t* nano_units) noexcept {
  // A number right at the reader's position needs no closer look at what kind of value it is.
  if (failed() || p_ == end_ || (*p_ != '-' && !detail::is_digit(*p_))) {
    // A reader that already failed comes here too and stops in peek; otherwise this gives the type
    // or value failure for a non-number.
    if (!expect_kind(ValueKind::Number, "f64")) return false;
  }
  // Most venue numbers are short plain decimals, read and converted in one pass; anything else
  // (a leading zero before digits, an exponent, more digits, a cut-off text) takes
  // the checked scan below, which also gives the failure.
  {
    const char* p = p_;
    bool neg = *p == '-';
    if (neg) ++p;
    const char* whole = p;
    std::uint64_t m = 0;
    // Whole words of up to eight digits while they can be read, then byte by byte (the digit
    // count decides below whether the value is kept, so wrapping past 19 digits is harmless).
    auto digits = [&] {
      for (;;) {
        // digit_run8 reads eight bytes at once, so the last seven bytes of the frame go one by
        // one.
        if (end_ - p < 8) {
          while (p < end_ && detail::is_digit(*p)) m = m * 10 + static_cast<std::uint64_t>(*p++ - '0');
          return;
        }
        std::uint64_t v;
        unsigned n = detail::digit_run8(p, v);
        // Multiplying by kPow10u[n] makes room for the n new digits; a run shorter than eight ends
        // the digits.
        m = m * detail::kPow10u[n] + v;
        p += n;
        if (n < 8) return;
      }
    };
    digits();
    std::ptrdiff_t nw = p - whole, nf = 0;
    // A whole part is needed and must not be a 0 followed by more digits: "-" and "012" go to the
    // checked scan, which fails the first and reads only the 0 of the second.
    bool plain = nw > 0 && !(nw > 1 && *whole == '0');
    if (plain && p < end_ && *p == '.') {
      const char* frac = ++p;
      digits();
      nf = p - frac;
      // A point needs at least one digit after it; "1." goes to the checked scan, which gives
      // InvalidNumber or UnexpectedEnd.
      plain = nf > 0;
    }
    // Up to 19 digits fit 64 bits. Digits up to 2^53 are an exact float and so is a power of ten
    // up to 1e15, so one division rounds correctly; a whole number's conversion to a float rounds
    // correctly by itself (nanosecond times are such numbers).
    bool exact = nw + nf <= 19 && ((nf <= 15 && m <= (std::uint64_t{1} << 53)) || nf == 0);
    if (plain && exact && (p == end_ || (*p != 'e' && *p != 'E'))) {
      // m holds all digits with the point removed: "-0.125" gives m = 125, nw = 1, nf = 3, so v =
      // 125 / 1e3 = 0.125, then negated.
      double v = static_cast<double>(m);
      if (nf > 0) v /= detail::kExactPow10[nf];
      out = neg ? -v : v;
      if (nano_units) {
        *nano_units = kNotNanoUnits;
        // At most 9 digits on each side and 15 in all keep m below 1e15 and the product below
        // 1e18, inside int64: for "-0.125", kScale[3] = 1'000'000 gives 125'000'000 units,
        // negated.
        if (nw <= 9 && nf <= 9 && nw + nf <= 15) {
          constexpr std::int64_t kScale[10] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000,
                                               100'000, 10'000, 1'000, 100, 10, 1};
          std::int64_t units = static_cast<std::int64_t>(m) * kScale[nf];
          *nano_units = neg ? -units : units;
        }
      }
      p_ = p;
      return true;
    }
  }
  // Numbers off the quick route get no count; scan_number checks the grammar and gives any
  // failure, and to_double converts the accepted text.
  if (nano_units) *nano_units = kNotNanoUnits;
  const char* first;
  bool integral;
  if (!scan_number(first, integral)) return false;
  if (!to_double(first, p_, out)) return fail_at(ErrorCode::NumberOutOfRange, first);
  return true;
}

bool Reader::read_f64(double& out) noexcept { return read_f64_units(out, nullptr); }

bool Reader::read_f64(double& out, std::int64_t& nano_units) noexcept {
  return read_f64_units(out, &nano_units);
}

// Picks up at the first byte the inline scan could not pass. Plain bytes are skipped eight at a
// time by table; a closing quote ends the string, an escape is checked, stepped over and sets
// escaped, a control byte fails, and a byte from 0x80 must start a whole UTF-8 sequence.
bool Reader::scan_string_slow(const char* p, const char*& close, bool& escaped) noexcept {
  for (;;) {
    while (p + 8 <= end_) {
      if (!detail::kPlain[static_cast<unsigned char>(p[0])]) break;
      if (!detail::kPlain[static_cast<unsigned char>(p[1])]) { p += 1; break; }
      if (!detail::kPlain[static_cast<unsigned char>(p[2])]) { p += 2; break; }
      if (!detail::kPlain[static_cast<unsigned char>(p[3])]) { p += 3; break; }
      if (!detail::kPlain[static_cast<unsigned char>(p[4])]) { p += 4; break; }
      if (!detail::kPlain[static_cast<unsigned char>(p[5])]) { p += 5; break; }
      if (!detail::kPlain[static_cast<unsigned char>(p[6])]) { p += 6; break; }
      if (!detail::kPlain[static_cast<unsigned char>(p[7])]) { p += 7; break; }
      p += 8;
    }
    while (p < end_ && detail::kPlain[static_cast<unsigned char>(*p)]) ++p;
    if (p == end_) return fail_at(ErrorCode::UnexpectedEnd, p);
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') {
      close = p;
      p_ = p + 1;
      return true;
    }
    if (c == '\\') {
      escaped = true;
      if (p + 1 == end_) return fail_at(ErrorCode::UnexpectedEnd, end_);
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u': {
          if (end_ - p < 6) return fail_at(ErrorCode::UnexpectedEnd, end_);
          int cp = hex4(p + 2);
          if (cp < 0) return fail_at(ErrorCode::InvalidEscape, p);
          // A trailing surrogate may only follow a leading one, and the branch below steps over
          // such a pair as one unit.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(ErrorCode::LoneSurrogate, p);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate needs its partner escape right behind it.
            if (end_ - p < 12) return fail_at(ErrorCode::LoneSurrogate, p);
            if (p[6] != '\\' || p[7] != 'u') return fail_at(ErrorCode::LoneSurrogate, p);
            int lo = hex4(p + 8);
            if (lo < 0) return fail_at(ErrorCode::InvalidEscape, p + 6);
            if (lo < 0xDC00 || lo > 0xDFFF) return fail_at(ErrorCode::LoneSurrogate, p);
            p += 12;
            continue;
          }
          p += 6;
          continue;
        }
        default:
          return fail_at(ErrorCode::InvalidEscape, p);
      }
    }
    if (c < 0x20) return fail_at(ErrorCode::ControlCharacter, p);
    // A result of 0 marks bytes that are not valid UTF-8; otherwise the whole sequence is stepped
    // over.
    std::size_t n = utf8_char_length(std::string_view(p, static_cast<std::size_t>(end_ - p)), 0);
    if (n == 0) return fail_at(ErrorCode::InvalidUtf8, p);
    p += n;
  }
}

bool Reader::read_owned_text(std::string_view& out) noexcept {
  if (!expect_kind(ValueKind::String, "a string")) return false;
  const char *body, *close;
  bool escaped;
  if (!scan_string(body, close, escaped)) return false;
  std::string_view raw(body, static_cast<std::size_t>(close - body));
  if (!escaped) {
    out = raw;
    return true;
  }
  // Unescaped texts never outgrow their escaped form, so one reservation of the frame's size
  // keeps every view handed out so far valid.
  if (scratch_.capacity() < static_cast<std::size_t>(end_ - begin_)) {
    // Growing a scratch that already holds texts could move it and leave their views dangling, so
    // the read fails instead of reserving.
    if (!scratch_.empty()) return fail(ErrorCode::InvalidEscape);
    scratch_.reserve(static_cast<std::size_t>(end_ - begin_));
  }
  std::size_t at = scratch_.size();
  unescape(raw, scratch_);
  // The view covers only the bytes this call appended; a raw body of four bytes, a, backslash, n,
  // b, adds three.
  out = std::string_view(scratch_.data() + at, scratch_.size() - at);
  return true;
}

bool Reader::Key::escaped_equals(std::string_view listed) const noexcept {
  // Each unescaped byte takes at least one byte of the raw text; compare piecewise.
  std::size_t at = 0;
  bool same = true;
  // Pieces arrive in order and are compared at the offset reached so far; a raw "a\/b" arrives as
  // a, / and b and equals "a/b". Running past listed ends the match, and the size check rejects a
  // listed key longer than the unescaped one.
  unescape_with(raw, [&](const char* s, std::size_t n) {
    if (!same) return;
    if (at + n > listed.size() || std::memcmp(listed.data() + at, s, n) != 0) {
      same = false;
      return;
    }
    at += n;
  });
  return same && at == listed.size();
}

bool Reader::skip_value(ValueKind* kind_out, std::string_view* span) noexcept {
  ValueKind kind = ValueKind::Null;
  if (!peek(kind)) return false;
  // start is taken after peek skipped white space, so span begins at the value's first byte.
  const char* start = p_;
  bool ok = true;
  switch (kind) {
    case ValueKind::Null: ok = skip_literal("null"); break;
    // peek saw only the first letter; skip_literal checks the rest of the word.
    case ValueKind::Bool: ok = skip_literal(*p_ == 't' ? "true" : "false"); break;
    case ValueKind::Number: ok = skip_number(); break;
    case ValueKind::String: {
      const char *body, *close;
      bool escaped;
      ok = scan_string(body, close, escaped);
      break;
    }
    case ValueKind::Array: {
      bool more = false;
      ok = enter_array(more);
      while (ok && more) ok = skip_value() && array_next(more);
      break;
    }
    case ValueKind::Object: {
      bool more = false;
      ok = enter_object(more);
      Key key;
      while (ok && more) ok = read_key(key) && skip_value() && object_next(more);
      break;
    }
  }
  if (!ok) return false;
  if (kind_out) *kind_out = kind;
  if (span) *span = std::string_view(start, static_cast<std::size_t>(p_ - start));
  return true;
}

void unescape(std::string_view raw, std::string& out) {
  unescape_with(raw, [&](const char* s, std::size_t n) { out.append(s, n); });
}

std::string_view kind_name(ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "boolean";
    case ValueKind::Number: return "number";
    case ValueKind::String: return "string";
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  // Reached only for a value outside the enum.
  return "value";
}

std::string error_message(const Error& e) {
  std::string msg;
  auto quoted = [&](std::string_view s) {
    msg += '`';
    msg += s;
    msg += '`';
  };
  switch (e.code) {
    case ErrorCode::None: msg = "no error"; break;
    case ErrorCode::UnexpectedEnd: msg = "EOF while parsing a value"; break;
    case ErrorCode::ExpectedValue: msg = "expected value"; break;
    case ErrorCode::TrailingCharacters: msg = "trailing characters"; break;
    case ErrorCode::ExpectedColon: msg = "expected `:`"; break;
    case ErrorCode::ExpectedCommaOrObjectEnd: msg = "expected `,` or `}`"; break;
    case ErrorCode::ExpectedCommaOrArrayEnd: msg = "expected `,` or `]`"; break;
    case ErrorCode::KeyMustBeString: msg = "key must be a string"; break;
    case ErrorCode::TrailingComma: msg = "trailing comma"; break;
    case ErrorCode::InvalidNumber: msg = "invalid number"; break;
    case ErrorCode::NumberOutOfRange: msg = "number out of range"; break;
    case ErrorCode::InvalidEscape: msg = "invalid escape"; break;
    case ErrorCode::ControlCharacter: msg = "control character (\\u0000-\\u001F) found while parsing a string"; break;
    case ErrorCode::InvalidUtf8: msg = "invalid unicode code point"; break;
    case ErrorCode::LoneSurrogate: msg = "lone surrogate in hex escape"; break;
    case ErrorCode::DepthExceeded: msg = "recursion limit exceeded"; break;
    case ErrorCode::InvalidType:
      msg = "invalid type: ";
      msg += kind_name(e.found);
      msg += ", expected ";
      msg += e.expected;
      break;
    case ErrorCode::EscapeInText: msg = "invalid type: string with escapes, expected a borrowed string"; break;
    case ErrorCode::IntegerOutOfRange: msg = "invalid value: integer out of range for the field"; break;
    // MissingField with name T reads "missing field `T`".
    case ErrorCode::DuplicateField: msg = "duplicate field "; quoted(e.name); break;
    case ErrorCode::MissingField: msg = "missing field "; quoted(e.name); break;
    case ErrorCode::InvalidLength:
      // Count 3 and record Row give "invalid length 3, expected struct Row".
      msg = "invalid length " + std::to_string(e.count) + ", expected struct ";
      msg += e.name;
      break;
    case ErrorCode::NoVariant:
      msg = std::string(e.name) + " did not match any variant of untagged enum " + std::string(e.expected);
      break;
  }
  return msg;
}

Position error_position(const Error& e, std::string_view frame) {
  Position pos;
  std::size_t end = e.offset < frame.size() ? e.offset : frame.size();
  std::uint32_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (frame[i] == '\n') {
      ++pos.line;
      column = 0;
    } else {
      ++column;
    }
  }
  pos.column = column + 1;
  return pos;
}

std::string error_text(const Error& e, std::string_view frame) {
  Position pos = error_position(e, frame);
  return error_message(e) + " at line " + std::to_string(pos.line) + " column " +
         std::to_string(pos.column);
}

}  // namespace qel::frame
