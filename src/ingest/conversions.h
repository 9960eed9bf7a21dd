#pragma once
// Field conversions shared by the venue decoders: side words, contract sizes, ISO-8601 times,
// millisecond times, float prices and sizes, and trade ids.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/decimal.h"
#include "core/expected.h"
#include "core/fnv.h"
#include "ingest/decode_error.h"
#include "ingest/trade.h"

namespace qel {

// "buy"/"bid"/"b" -> Buy, "sell"/"ask"/"s" -> Sell, after lower-casing ASCII A-Z only; nothing is
// trimmed; anything else (the empty text too) -> Unknown.
Side parse_side(std::string_view text) noexcept;

// The common shape of venue price and size texts, 1-9 digits with an optional point and 1-9
// fraction digits and nothing else, as its count of 1e-9 (what parse_decimal_1e9 gives for it);
// false for any other text, which is left to parse_decimal_1e9.
inline bool plain_decimal_units(std::string_view text, std::int64_t& units) noexcept {
  constexpr std::int64_t kScale[10] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                       10'000, 1'000, 100, 10, 1};
  std::size_t n = text.size(), i = 0;
  std::int64_t whole = 0;
  while (i < n && i < 10) {
    unsigned d = static_cast<unsigned char>(text[i]) - 0x30u;
    if (d > 9) break;
    whole = whole * 10 + d;
    ++i;
  }
  if (i == 0 || i > 9) return false;
  if (i == n) {
    units = whole * 1'000'000'000;
    return true;
  }
  if (text[i] != '.') return false;
  std::size_t f0 = ++i;
  std::int64_t frac = 0;
  while (i < n && i - f0 < 10) {
    unsigned d = static_cast<unsigned char>(text[i]) - 0x30u;
    if (d > 9) return false;
    frac = frac * 10 + d;
    ++i;
  }
  std::size_t nf = i - f0;
  if (i != n || nf == 0 || nf > 9) return false;
  units = whole * 1'000'000'000 + frac * kScale[nf];
  return true;
}

// Contracts -> BTC: the text read as a 64-bit float (optional sign, digits with at most one
// point, optional exponent, no white space), then (value x contract_size) x 1e9 rounded half away
// from zero and saturated. A text that does not read or is not finite is BadField. A negative
// text gives a negative size (the decoders refuse it).
Expected<Decimal, VenueDecodeError> scaled_size_from_text(std::string_view field,
                                                          std::string_view text,
                                                          double contract_size) noexcept;

// "YYYY-MM-DDTHH:MM:SS[.fff][+HH:MM|-HH:MM][Z]" -> ms since 1970 UTC. Date and clock pieces are
// not range-checked (month 13 rolls over); only the first three fraction characters count; an
// offset after the fraction is subtracted; none when a piece does not read or on overflow.
std::optional<std::int64_t> parse_iso8601_ms(std::string_view text) noexcept;

// ms -> ns as a checked multiplication; TimeOutOfRange outside +-9 223 372 036 854 ms.
Expected<std::int64_t, VenueDecodeError> ms_to_ns(std::string_view field, std::int64_t ms) noexcept;

// A float written as its shortest round-trip digits in plain notation, then parse_decimal_1e9;
// more than nine fractional digits or out of range is BadDecimal.
Expected<Decimal, VenueDecodeError> decimal_from_float(std::string_view field, double value) noexcept;

// Shortest round-trip text of a float in plain positional notation: no exponent, no trailing
// ".0" (12.0 -> "12", 1e21 -> 22 digits, 1e-7 -> "0.0000001"). `buf` needs kPlainFloatMax bytes.
inline constexpr std::size_t kPlainFloatMax = 400;
std::size_t write_plain_float(double value, char* buf) noexcept;

// 64-bit FNV-1a of the id text's bytes.
constexpr std::uint64_t hash_trade_id(std::string_view text) noexcept { return fnv1a64(text); }

// "+"? digits fitting u64 -> that value; anything else -> hash_trade_id of the whole text.
std::uint64_t trade_id_from_text(std::string_view text) noexcept;

// Id of a row that carries none: FNV-1a over its values written one after the other with nothing
// between them (integers in decimal, floats as write_plain_float, texts as they stand, booleans
// "true"/"false").
namespace detail {
inline std::uint64_t id_part(std::uint64_t h, std::string_view text) noexcept {
  return fnv1a64_update(h, text);
}
inline std::uint64_t id_part(std::uint64_t h, bool b) noexcept {
  return fnv1a64_update(h, b ? "true" : "false");
}
std::uint64_t id_part(std::uint64_t h, std::int64_t v) noexcept;
std::uint64_t id_part(std::uint64_t h, double v) noexcept;
}  // namespace detail

template <class... Parts>
std::uint64_t synthetic_trade_id(const Parts&... parts) noexcept {
  std::uint64_t h = kFnv64Offset;
  ((h = detail::id_part(h, parts)), ...);
  return h;
}

// Reads a plain float text as the decoders' "standard decimal notation" (optional + or -);
// false when it does not read. Values beyond the float range read as infinity.
bool read_float_text(std::string_view text, double& out) noexcept;

// A signed decimal integer text: optional + or -, one or more ASCII digits, within i64.
std::optional<std::int64_t> read_i64_text(std::string_view text) noexcept;

// A float -> i64 by dropping its fraction, saturating at the limits (NaN gives 0).
std::int64_t saturating_trunc_i64(double v) noexcept;
// A float -> u64 by dropping its fraction, saturating (below zero and NaN give 0).
std::uint64_t saturating_trunc_u64(double v) noexcept;
// Rounds half away from zero and saturates to i64.
std::int64_t round_saturating_i64(double v) noexcept;

}  // namespace qel
