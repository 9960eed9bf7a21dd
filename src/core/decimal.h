#pragma once
// Exact fixed-point numbers: a signed 64-bit count of 1e-9 units. Every price and size in the
// system is one of these; text becomes a Decimal only through parse_decimal_1e9.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace qel {

// Units of 1e-9 in one whole unit.
inline constexpr std::int64_t kDecimalScale = 1'000'000'000;
// Number of fractional digits a Decimal holds.
inline constexpr std::uint32_t kDecimalDigits = 9;

struct Decimal {
  std::int64_t units = 0;  // count of 1e-9
  friend constexpr auto operator<=>(const Decimal&, const Decimal&) = default;
};

enum class DecimalErrorKind : std::uint8_t { Empty, NotPlain, TooPrecise, OutOfRange };

struct DecimalError {
  DecimalErrorKind kind = DecimalErrorKind::Empty;
  std::string input;          // exactly as passed, untrimmed; empty for Empty
  std::uint32_t digits = 0;   // fractional digit count (TooPrecise only), saturating
  friend bool operator==(const DecimalError&, const DecimalError&) = default;
};

// Parses a plain decimal text ("42", " -0.5 ", "+.5", "5."): surrounding Unicode white space is
// trimmed, one optional sign, ASCII digits with at most one '.', at most nine fractional digits,
// and the count must fit (the smallest i64 is never produced). Never rounds; never allocates on
// success.
Expected<Decimal, DecimalError> parse_decimal_1e9(std::string_view text);

// Canonical short form: no trailing fractional zeros, no point for whole values ("1.5", "100",
// "-0.000000001", "0"). The first form appends to `out`.
void format_decimal(Decimal value, std::string& out);
std::string format_decimal(Decimal value);

// Fixed form of a 128-bit count of 1e-9 units with all nine fractional digits
// ("0.000000000", "12.500000000", "-0.000000001").
std::string format_decimal_wide(__int128 units);

// The message of a refusal, e.g. "not a plain decimal number: \"1e3\"".
std::string decimal_error_text(const DecimalError& error);

}  // namespace qel
