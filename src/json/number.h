#pragma once
// The one double printer of the system's JSON: the shortest digits that read back to the same
// double, laid out plain for decimal exponents -5..15 (an integral value keeps ".0") and in
// exponent form outside; a value that is not finite is written as null.
#include <string>

namespace qel {

// How the exponent form is spelled. Both styles agree on the digits and on where the plain
// layout ends (below 0.00001 and from 1e16 up); they differ only in the exponent's sign.
enum class ExponentStyle {
  Signed,  // "2e+16", "1.5e-7": the sign is always written
  Short,   // "2.5e16", "1e-6": only a negative exponent has a sign
};

// Appends the JSON text of `v` to `out`: "65000.0", "0.00001", "-0.0", "1e-6" / "1e-6",
// "2.5e16" / "2.5e+16", "null" for NaN and infinities.
void write_double(std::string& out, double v, ExponentStyle style = ExponentStyle::Short);
std::string format_double(double v, ExponentStyle style = ExponentStyle::Short);

// Longest text write_double can produce ("-2.2250738585072014e-308" is 24 bytes).
inline constexpr std::size_t kMaxDoubleText = 32;

}  // namespace qel
