#include "core/decimal.h"

#include <charconv>
#include <limits>

#include "core/text.h"
#include "core/wide.h"

namespace qel {
namespace {

constexpr std::int64_t kMaxWhole = std::numeric_limits<std::int64_t>::max() / kDecimalScale;  // 9223372036

constexpr std::int64_t kFractionWeights[9] = {100000000, 10000000, 1000000, 100000, 10000,
                                              1000,      100,      10,      1};

bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Only white space, and bytes outside ASCII (which may start white space), need the full trim.
bool needs_trim(unsigned char b) { return b <= 0x20 || b >= 0x80; }

DecimalError error_of(DecimalErrorKind kind, std::string_view input, std::uint32_t digits = 0) {
  return DecimalError{kind, std::string(input), digits};
}

}  // namespace

Expected<Decimal, DecimalError> parse_decimal_1e9(std::string_view input) {
  std::string_view s = input;
  if (s.empty() || needs_trim(static_cast<unsigned char>(s.front())) ||
      needs_trim(static_cast<unsigned char>(s.back()))) {
    s = trim_white_space(s);
    if (s.empty()) return unexpected(DecimalError{DecimalErrorKind::Empty, {}, 0});
  }

  bool negative = false;
  if (s.front() == '-' || s.front() == '+') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }

  std::string_view whole = s;
  std::string_view fraction;
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    whole = s.substr(0, dot);
    fraction = s.substr(dot + 1);
  }
  if (whole.empty() && fraction.empty()) return unexpected(error_of(DecimalErrorKind::NotPlain, input));

  // Digits first (the shape decides before the size), accumulating as we go.
  std::uint64_t whole_value = 0;
  bool whole_overflow = false;
  for (char c : whole) {
    if (!is_digit(c)) return unexpected(error_of(DecimalErrorKind::NotPlain, input));
    if (whole_value > static_cast<std::uint64_t>(kMaxWhole)) {
      whole_overflow = true;  // already beyond what *1e9 can hold; keep checking the shape
      continue;
    }
    whole_value = whole_value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  for (char c : fraction) {
    if (!is_digit(c)) return unexpected(error_of(DecimalErrorKind::NotPlain, input));
  }
  if (fraction.size() > kDecimalDigits) {
    std::uint64_t n = fraction.size();
    std::uint32_t digits = n > std::numeric_limits<std::uint32_t>::max()
                               ? std::numeric_limits<std::uint32_t>::max()
                               : static_cast<std::uint32_t>(n);
    return unexpected(error_of(DecimalErrorKind::TooPrecise, input, digits));
  }
  if (whole_overflow || whole_value > static_cast<std::uint64_t>(kMaxWhole)) {
    return unexpected(error_of(DecimalErrorKind::OutOfRange, input));
  }

  std::int64_t units = static_cast<std::int64_t>(whole_value) * kDecimalScale;
  std::int64_t frac_units = 0;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    frac_units += (fraction[i] - '0') * kFractionWeights[i];
  }
  if (__builtin_add_overflow(units, frac_units, &units)) {
    return unexpected(error_of(DecimalErrorKind::OutOfRange, input));
  }
  return Decimal{negative ? -units : units};
}

void format_decimal(Decimal value, std::string& out) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value.units);
  if (value.units < 0) {
    out.push_back('-');
    magnitude = 0 - magnitude;
  }
  const std::uint64_t whole = magnitude / kDecimalScale;
  std::uint64_t fraction = magnitude % kDecimalScale;

  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, whole).ptr;
  if (fraction != 0) {
    *end++ = '.';
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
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
  return "empty decimal string";
}

}  // namespace qel
