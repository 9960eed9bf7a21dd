#pragma once
// Checked integer arithmetic (64- and 128-bit) and division rounding toward minus/plus
// infinity. Overflow is a value (nullopt), never undefined behaviour.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

namespace qel {

using i128 = __int128;
using u128 = unsigned __int128;

inline constexpr i128 kI128Max = static_cast<i128>(~static_cast<u128>(0) >> 1);
inline constexpr i128 kI128Min = -kI128Max - 1;

template <class T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class T>
constexpr std::optional<T> checked_neg(T a) {
  T r;
  if (__builtin_sub_overflow(T{0}, a, &r)) return std::nullopt;
  return r;
}

// Floor and ceiling division for signed integers (int64_t, i128).
template <class T>
inline constexpr bool kSignedInt = static_cast<T>(-1) < T{0};  // also true for __int128 in strict mode

// Unchecked forms for callers that know b != 0 and not MIN / -1.
template <class T>
constexpr T floor_div(T a, T b) {
  static_assert(kSignedInt<T>, "signed integers only");
  T q = a / b;
  if ((a % b != 0) && ((a < T{0}) != (b < T{0}))) --q;
  return q;
}
template <class T>
constexpr T ceil_div(T a, T b) {
  static_assert(kSignedInt<T>, "signed integers only");
  T q = a / b;
  if ((a % b != 0) && ((a < T{0}) == (b < T{0}))) ++q;
  return q;
}
// Remainder with the sign of the divisor (0..b-1 for b > 0), as floor division leaves it.
template <class T>
constexpr T floor_mod(T a, T b) {
  static_assert(kSignedInt<T>, "signed integers only");
  if (b == T{-1}) return T{0};  // MIN % -1 would trap
  T r = a % b;
  if (r != 0 && ((r < T{0}) != (b < T{0}))) r += b;
  return r;
}

// Quotient rounded toward minus infinity; nullopt for a zero divisor or MIN / -1.
template <class T>
constexpr std::optional<T> checked_floor_div(T a, T b) {
  if (b == 0) return std::nullopt;
  if (b == T{-1}) return checked_neg(a);
  return floor_div(a, b);
}
// Quotient rounded toward plus infinity; nullopt for a zero divisor or MIN / -1.
template <class T>
constexpr std::optional<T> checked_ceil_div(T a, T b) {
  if (b == 0) return std::nullopt;
  if (b == T{-1}) return checked_neg(a);
  return ceil_div(a, b);
}

// Saturating 64-bit addition and subtraction.
constexpr std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}
constexpr std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}
constexpr std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<std::int64_t>::min()
                                : std::numeric_limits<std::int64_t>::max();
  }
  return r;
}

// The value as i64, or nullopt when it does not fit.
constexpr std::optional<std::int64_t> narrow_i64(i128 v) {
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// Decimal text of a 128-bit integer ("-170141183460469231731687303715884105728").
std::string i128_to_string(i128 v);
std::string u128_to_string(u128 v);

}  // namespace qel
