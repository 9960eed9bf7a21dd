// Reading a printed number back into a Decimal: whatever path the reader takes, the result is
// the reading of the text the writer prints for the double.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "analysis/footprint/doc.h"
#include "json/number.h"

namespace qel {
namespace {

std::optional<Decimal> via_text(double v) {
  std::string text;
  write_double(text, v, ExponentStyle::Short);
  return decimal_from_number_text(text);
}

void expect_same_reading(double v) {
  const auto got = decimal_of_double(v), want = via_text(v);
  ASSERT_EQ(got.has_value(), want.has_value()) << std::hexfloat << v;
  if (got) {
    ASSERT_EQ(got->units, want->units) << std::hexfloat << v;
  }
}

TEST(DecimalOfDouble, AgreesWithThePrintedText) {
  // Sums and quotients that are no count of 1e-9, signed zero, the edges of the exact range,
  // and values beyond it or beyond any count.
  for (double v : {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e6, -0.0, 0.0, 1e-9, 5e-10, 1.5e-9, 4503599.627370496,
                   4503599.627370497, -4503599.627370496, 4503599.6273704965, 4.6e6, 9.2e9, 9.3e9, 1e300,
                   std::nextafter(0.5, 1.0), std::nextafter(65000.1, 0.0), std::nextafter(65000.1, 1e9),
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()})
    expect_same_reading(v);
  // Neighbours of exact counts, at every magnitude.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 16);
    const auto c = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(std::pow(10.0, digits)));
    const double exact = static_cast<double>(i % 2 ? -c : c) / 1e9;
    expect_same_reading(exact);
    expect_same_reading(std::nextafter(exact, 1e12));
    expect_same_reading(std::nextafter(exact, -1e12));
    expect_same_reading(exact * (1 + 1e-12));
  }
}

}  // namespace
}  // namespace qel
