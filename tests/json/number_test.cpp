/*
 * Tests the JSON double printer: format_double returns the text of a double and write_double
 * appends it, in either exponent style. A fixed table pins the exact layout of chosen values. Two
 * seeded random sweeps check each printed value in both ways. strtod must read it back to the same
 * bits, and its digits must match the shortest scientific digits from std::to_chars. The sweeps
 * share expect_shortest_round_trip, which also checks that the plain layout is used exactly for
 * zero and for magnitudes from 1e-5 up to, but not including, 1e16.
 */
#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace qel {
namespace {

// One table row: a value and the exact text expected in each exponent style. The two texts differ
// only where an exponent is positive: Short writes "e16" and Signed writes "e+16".
struct Case {
  double value;
  const char* short_text;   // ExponentStyle::Short
  const char* signed_text;  // ExponentStyle::Signed
};

// Whole numbers in the plain layout keep a trailing ".0". Non-finite values print as null in both
// styles.
TEST(WriteDouble, LayoutTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {8.0, "8.0", "8.0"},
      {65000.0, "65000.0", "65000.0"},
      {-65000.0, "-65000.0", "-65000.0"},
      {123.456, "123.456", "123.456"},
      {0.1, "0.1", "0.1"},
      {0.3 - 0.1, "0.19999999999999998", "0.19999999999999998"},
      {0.0001, "0.0001", "0.0001"},
      // the plain layout ends below 1e-5 ...
      {0.00001, "0.00001", "0.00001"},
      {0.000012345, "0.000012345", "0.000012345"},
      {0.0000099999, "9.9999e-6", "9.9999e-6"},
      {0.000001, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {-1.5e-7, "-1.5e-7", "-1.5e-7"},
      // ... and from 1e16 up
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {123456789012345.6, "123456789012345.6", "123456789012345.6"},
      {1e16, "1e16", "1e+16"},
      {2e16, "2e16", "2e+16"},
      {2.5e16, "2.5e16", "2.5e+16"},
      {-2.5e16, "-2.5e16", "-2.5e+16"},
      {1.7976931348623157e308, "1.7976931348623157e308", "1.7976931348623157e+308"},
      {5e-324, "5e-324", "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308", "2.2250738585072014e-308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308", "-2.2250738585072014e-308"},
      {410.625, "410.625", "410.625"},
      {0.375, "0.375", "0.375"},
      {inf, "null", "null"},
      {-inf, "null", "null"},
      {std::nan(""), "null", "null"},
  };
  for (const Case& c : cases) {
    // Each check streams the other style's text, so a failure shows which row it came from.
    EXPECT_EQ(format_double(c.value, ExponentStyle::Short), c.short_text) << c.signed_text;
    EXPECT_EQ(format_double(c.value, ExponentStyle::Signed), c.signed_text) << c.short_text;
  }
}

// write_double appends to the string it is given and keeps what was already there, so a caller can
// build a document piece by piece.
TEST(WriteDouble, AppendsToWhatIsThere) {
  std::string out = "[";
  write_double(out, 1.0, ExponentStyle::Short);
  out += ",";
  write_double(out, 1e20, ExponentStyle::Signed);
  EXPECT_EQ(out, "[1.0,1e+20");
}

// The significant digits of a printed number: no sign, point, exponent or padding zeros.
std::string significant_digits(const std::string& text) {
  std::string d;
  // find returns npos when there is no exponent, so substr then keeps the whole text.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  // Strips leading and then trailing zeros. For example, "0.00012300" keeps "000012300" and ends
  // as "123". A zero prints as "", and the second erase stays in range because npos + 1 wraps to
  // 0.
  d.erase(0, d.find_first_not_of('0'));
  d.erase(d.find_last_not_of('0') + 1);
  return d;
}

std::string shortest_digits(double v) {
  char buf[64];
  // With no precision given, scientific to_chars writes the shortest digits that read back to the
  // same double, which is the reference for the digit check.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return significant_digits(std::string(buf, r.ptr));
}

void expect_shortest_round_trip(double v) {
  for (ExponentStyle style : {ExponentStyle::Short, ExponentStyle::Signed}) {
    std::string text = format_double(v, style);
    double back = std::strtod(text.c_str(), nullptr);
    // Compares bits rather than using ==, so -0.0 printed as "0.0" would fail here.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
    ASSERT_EQ(significant_digits(text), shortest_digits(v)) << text;
    bool has_exponent = text.find('e') != std::string::npos;
    double mag = std::fabs(v);
    // The same bounds as the layout table: 1e-5 is the smallest plain magnitude and 1e16 is the
    // first one with an exponent.
    bool plain_range = mag == 0 || (mag >= 1e-5 && mag < 1e16);
    ASSERT_EQ(has_exponent, !plain_range) << text;
    if (!has_exponent) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
    // Only the Short style must leave out the '+'. Negative exponents such as "1e-6" carry a '-'
    // in both styles.
    if (has_exponent && style == ExponentStyle::Short) {
      ASSERT_EQ(text.find('+'), std::string::npos) << text;
    }
  }
}

// Prices and volumes are counts of 1e-9 divided by 1e9: every digit count and magnitude.
TEST(WriteDouble, NineDecimalValuesPrintTheirShortestDigits) {
  std::mt19937_64 rng(99);
  for (int k = 0; k < 300000; ++k) {
    // The bound on the draw runs from 2 up to 2^62 as k advances, so counts of every digit length
    // come up.
    std::uint64_t limit = std::uint64_t{1} << (1 + k % 62);
    auto count = static_cast<std::int64_t>(rng() % limit);
    std::int64_t step = 1;
    // step becomes a random power of ten, up to 10^9.
    for (int z = 0; z < static_cast<int>(rng() % 10); ++z) step *= 10;
    // Drops the low digits so that the value has fewer decimals. For example, 123456789 with step
    // 1000 becomes 123456000, which divides to 0.123456.
    count -= count % step;
    if (k % 2) count = -count;
    expect_shortest_round_trip(static_cast<double>(count) / 1e9);
    // An ASSERT inside the helper only returns from the helper, so this check stops the sweep at
    // the first fatal failure.
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(format_double(65000.1), "65000.1");
  EXPECT_EQ(format_double(2097151.999999999), "2097151.999999999");
  EXPECT_EQ(format_double(0.123456789), "0.123456789");
}

// Every finite double must read back to the same bits, with no more digits than the shortest
// form, and in the plain layout exactly when its decimal exponent lies in -5..15.
TEST(WriteDouble, RandomValuesReadBackExactly) {
  std::mt19937_64 rng(12345);
  for (int k = 0; k < 200000; ++k) {
    std::uint64_t bits = rng();
    // For every fourth draw, the mask keeps the sign and only the low 20 mantissa bits. It also
    // ANDs the exponent field with a value from 0x3C0 to 0x43F, so these draws are always finite.
    if (k % 4 == 0) bits &= 0x80000000000FFFFFull | (static_cast<std::uint64_t>(0x3C0 + (k % 0x80)) << 52);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Raw random bits can be infinite or NaN, which print as null and cannot round-trip, so they
    // are skipped.
    if (!std::isfinite(v)) continue;
    expect_shortest_round_trip(v);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qel
