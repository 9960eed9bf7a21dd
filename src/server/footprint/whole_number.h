#pragma once
// Whole numbers written in decimal digits with at most one leading sign ("+" for unsigned
// types, "+" or "-" for signed ones) that fit the type; anything else, an empty text included,
// reads as none.
#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace qel::footprint {

template <class T>
std::optional<T> whole_number(std::string_view s) {
  static_assert(std::is_integral_v<T>);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    if (negative && std::is_unsigned_v<T>) return std::nullopt;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  const char* end = s.data() + s.size();
  if constexpr (std::is_signed_v<T>) {
    // Read with the minus sign so that the smallest value fits.
    if (negative) {
      auto [p, ec] = std::from_chars(s.data() - 1, end, v);
      if (ec != std::errc() || p != end) return std::nullopt;
      return v;
    }
  }
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace qel::footprint
