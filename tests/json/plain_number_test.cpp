/*
 * Tests two printers that never use an exponent. format_plain_double writes the shortest digits
 * that read back to the same double, with no ".0" on whole numbers. format_fixed writes a set
 * number of decimals, rounding the exact binary value with ties to even. Both write non-finite
 * values as "NaN", "inf" and "-inf".
 */
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/plain_number.h"

namespace qel {
namespace {

TEST(PlainDouble, ShortestDigitsWithoutExponentOrWholeFraction) {
  struct Case {
    double v;
    std::string text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {64000.0, "64000"},
      {-3.0, "-3"},
      {0.1, "0.1"},
      {0.0000001, "0.0000001"},  // the JSON printer would say 1e-7
      {0.00001, "0.00001"},
      {1.5e-10, "0.00000000015"},
      {2.5e16, "25000000000000000"},
      {1e21, "1000000000000000000000"},
      {123456789012.25, "123456789012.25"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_plain_double(c.v), c.text);
  }
}

// Large, tiny and repeating values must avoid 'e' and still parse back equal with strtod.
TEST(PlainDouble, ReadsBackToTheSameDouble) {
  const double values[] = {1e300, -1.7976931348623157e308, 2.2250738585072014e-308, 0.3,
                           1.0 / 3.0, 9007199254740993.0, 4.35e-6, 65000.5};
  for (double v : values) {
    std::string t = format_plain_double(v);
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v);
  }
}

// 2.675 and 1.005 are stored slightly below their decimal spelling, so they round down. 0.125 and
// 12.5 are exact ties and go to the even digit. -0.04 keeps its sign as "-0.0".
TEST(FixedDouble, RoundsTheExactBinaryValueTiesToEven) {
  struct Case {
    double v;
    int decimals;
    const char* text;
  };
  const Case cases[] = {
      {65000.04, 1, "65000.0"}, {99.96, 1, "100.0"},  {12.5, 0, "12"},       {13.5, 0, "14"},
      {0.125, 2, "0.12"},       {0.375, 2, "0.38"},   {2.675, 2, "2.67"},    {1.005, 2, "1.00"},
      {-0.04, 1, "-0.0"},       {-1.25, 1, "-1.2"},   {70.0, 0, "70"},       {0.0, 2, "0.00"},
      {1e21, 1, "1000000000000000000000.0"},          {5e-324, 2, "0.00"},
      {std::nan(""), 1, "NaN"}, {INFINITY, 2, "inf"}, {-INFINITY, 0, "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_fixed(c.v, c.decimals), c.text) << c.v << " at " << c.decimals;
  // With 0 decimals no point is written: a '-' and the 309 integer digits of the largest double
  // make 310 characters.
  EXPECT_EQ(format_fixed(-1.7976931348623157e308, 0).size(), 310u);
}

}  // namespace
}  // namespace qel
