/*
 * Parses plain decimal text into a signed count of 1e-9 units and prints such counts back. The
 * parser makes one pass over the sign, whole digits and fraction digits, then refuses in a fixed
 * order: bad shape, then more than nine fraction digits, then a whole part or total beyond the
 * int64 range. The formatters work on the unsigned magnitude, so the most negative count also
 * prints. The short form drops trailing fraction zeros, the wide form keeps all nine, and
 * decimal_error_text turns each refusal kind into a message quoting the input.
 */
#include "core/decimal.h"

#include <charconv>
#include <limits>

#include "core/text.h"
#include "core/wide.h"

namespace qel {
namespace {

// The largest whole part whose scaled value fits int64; the fraction can still push the total
// over.
constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max() / kDecimalScale;  // 9223372036

// Weight of a fraction of n digits read as an integer: 10^(9-n).
constexpr std::int64_t kFractionScale[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                             10000,      1000,      100,      10,      1};

// Unsigned wrap makes bytes below '0' large, so one comparison tests both ends of the range.
bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Only white space, and bytes outside ASCII (which may start white space), need the full trim.
bool needs_trim(unsigned char b) { return b <= 0x20 || b >= 0x80; }

DecimalError error_of(DecimalErrorKind kind, std::string_view input, std::uint32_t digits = 0) {
  return DecimalError{kind, std::string(input), digits};
}

}  // namespace

Expected<Decimal, DecimalError> parse_decimal_1e9(std::string_view input) {
  std::string_view s = input;
  // When neither end byte can begin white space, the text is used as is and the trim is skipped.
  // An empty input also goes through the trim and returns Empty.
  if (s.empty() || needs_trim(static_cast<unsigned char>(s.front())) ||
      needs_trim(static_cast<unsigned char>(s.back()))) {
    s = trim_white_space(s);
    if (s.empty()) return unexpected(DecimalError{DecimalErrorKind::Empty, {}, 0});
  }

  bool negative = false;
  const char* p = s.data();
  const char* const end = p + s.size();
  // s holds at least one byte here, so *p is within the text.
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }

  // One pass over the digits; the checks below then run in the order shape, precision, range.
  const char* const whole_begin = p;
  std::uint64_t whole = 0;  // exact while the whole part has at most 19 significant digits
  while (p != end && is_digit(*p)) whole = whole * 10 + static_cast<unsigned char>(*p++ - '0');
  // whole can wrap for more than 19 significant digits, but such inputs are refused by the
  // significant-digit count before whole is used.
  const std::size_t whole_len = static_cast<std::size_t>(p - whole_begin);
  std::uint64_t fraction = 0;
  std::size_t fraction_len = 0;
  if (p != end && *p == '.') {
    const char* const fraction_begin = ++p;
    while (p != end && is_digit(*p)) fraction = fraction * 10 + static_cast<unsigned char>(*p++ - '0');
    fraction_len = static_cast<std::size_t>(p - fraction_begin);
  }
  // Any byte left over, or a sign or '.' with no digits at all, is a shape error: "1.2.3", "-" and
  // "." all fail here.
  if (p != end || (whole_len == 0 && fraction_len == 0)) {
    return unexpected(error_of(DecimalErrorKind::NotPlain, input));
  }
  if (fraction_len > kDecimalDigits) {
    // The count is clamped to the uint32 maximum, so a very long fraction can still be reported.
    const std::uint32_t digits = fraction_len > std::numeric_limits<std::uint32_t>::max()
                                     ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(fraction_len);
    return unexpected(error_of(DecimalErrorKind::TooPrecise, input, digits));
  }
  // More than 10 significant whole digits always exceeds kMaxWhole; leading zeros are skipped, so
  // "00000000001" passes.
  if (whole_len > 10) {
    // Leading zeros never overflow: count only the significant digits.
    const char* q = whole_begin;
    while (q != whole_begin + whole_len && *q == '0') ++q;
    if (whole_begin + whole_len - q > 10) return unexpected(error_of(DecimalErrorKind::OutOfRange, input));
  }
  // A whole part of 10 digits can still exceed 9223372036.
  if (whole > static_cast<std::uint64_t>(kMaxWhole)) {
    return unexpected(error_of(DecimalErrorKind::OutOfRange, input));
  }
  std::int64_t units = static_cast<std::int64_t>(whole) * kDecimalScale;
  // ".5" has fraction 5 and length 1, giving 5 * 100000000 units.
  const auto scaled_fraction = static_cast<std::int64_t>(fraction) * kFractionScale[fraction_len];
  // Catches totals past the int64 maximum: "9223372036.854775807" is the largest value accepted,
  // and "9223372036.9" is refused.
  if (__builtin_add_overflow(units, scaled_fraction, &units)) {
    return unexpected(error_of(DecimalErrorKind::OutOfRange, input));
  }
  // units never exceeds the int64 maximum, so negating it cannot overflow and the int64 minimum is
  // never produced.
  return Decimal{negative ? -units : units};
}

void format_decimal(Decimal value, std::string& out) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value.units);
  if (value.units < 0) {
    out.push_back('-');
    // Unsigned negation gives the magnitude even for the int64 minimum, where signed negation
    // would overflow.
    magnitude = 0 - magnitude;
  }
  const std::uint64_t whole = magnitude / kDecimalScale;
  std::uint64_t fraction = magnitude % kDecimalScale;

  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, whole).ptr;
  if (fraction != 0) {
    *end++ = '.';
    int width = 9;
    // Trailing zeros are dropped and the width shrinks with them: 500000000 becomes 5 with width
    // 1, which prints ".5".
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    // Digits are written from the right within the width, so leading zeros are kept: fraction 1
    // prints "000000001".
    for (int i = width - 1; i >= 0; --i) {
      end[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    end += width;
  }
  out.append(buf, end);
}

std::string format_decimal(Decimal value) {
  std::string out;
  format_decimal(value, out);
  return out;
}

std::string format_decimal_wide(__int128 units) {
  std::string out;
  u128 magnitude = static_cast<u128>(units);
  if (units < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  const u128 scale = static_cast<u128>(kDecimalScale);
  out += u128_to_string(magnitude / scale);
  // The remainder is below 1e9, so it fits uint32.
  auto fraction = static_cast<std::uint32_t>(magnitude % scale);
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.push_back('.');
  out.append(digits, 9);
  return out;
}

std::string decimal_error_text(const DecimalError& error) {
  switch (error.kind) {
    case DecimalErrorKind::Empty:
      return "empty decimal string";
    case DecimalErrorKind::NotPlain:
      return "not a plain decimal number: " + debug_quote(error.input);
    case DecimalErrorKind::TooPrecise:
      return debug_quote(error.input) + " has " + std::to_string(error.digits) +
             " fractional digits, more than the " + std::to_string(kDecimalDigits) +
             " that can be represented exactly";
    case DecimalErrorKind::OutOfRange:
      return debug_quote(error.input) + " is out of range at 1e-" + std::to_string(kDecimalDigits) + " scale";
  }
  // Reached only for a kind value outside the enumerators.
  return "empty decimal string";
}

}  // namespace qel
