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

}  // namespace
}  // namespace qel
