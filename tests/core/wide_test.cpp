/*
 * Tests the integer helpers for int64 and i128 in checked, floor/ceil, saturating and narrowing
 * forms, plus decimal text for i128 and u128. Checked forms return an empty result on overflow or
 * division by zero, and saturating forms clamp to the type's limits. floor_mod takes the sign of
 * the divisor, so floor_mod(-7, -2) is -7 - 3 × -2 = -1.
 */
#include "core/wide.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(Wide, CheckedArithmeticReportsOverflow) {
  EXPECT_EQ(checked_add<i128>(kI128Max - 1, 1), kI128Max);
  EXPECT_FALSE(checked_add<i128>(kI128Max, 1));
  EXPECT_FALSE(checked_sub<i128>(kI128Min, 1));
  EXPECT_EQ(checked_sub<i128>(kI128Min + 1, 1), kI128Min);
  EXPECT_FALSE(checked_mul<i128>(kI128Max / 2 + 1, 2));
  EXPECT_EQ(checked_mul<i128>(-(kI128Max / 2) - 1, 2), kI128Min);
  EXPECT_FALSE(checked_neg<i128>(kI128Min));
  EXPECT_EQ(checked_neg<i128>(kI128Max), kI128Min + 1);
  // The product of two extreme Decimal counts fits 128 bits.
  EXPECT_TRUE(checked_mul<i128>(kMin, kMin));
  EXPECT_FALSE(checked_mul<std::int64_t>(kMax, 2));
}

struct DivCase {
  std::int64_t a, b, floor, ceil;
};

TEST(Wide, FloorAndCeilDivision) {
  const DivCase cases[] = {
      {7, 2, 3, 4},   {-7, 2, -4, -3}, {7, -2, -4, -3}, {-7, -2, 3, 4},
      {6, 3, 2, 2},   {-6, 3, -2, -2}, {0, 5, 0, 0},    {1, 1000000000, 0, 1},
      {-1, 1000000000, -1, 0},         {kMin, 1, kMin, kMin},
      {kMax, kMax, 1, 1},              {kMin, kMax, -2, -1},
  };
  // kMin / kMax = −1 − 1/kMax, so floor gives −2 and ceil gives −1. The plain floor_div, ceil_div
  // and floor_mod are checked only with positive divisors, and there the remainder lies in [0, b).
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(checked_floor_div<std::int64_t>(c.a, c.b), c.floor);
    EXPECT_EQ(checked_ceil_div<std::int64_t>(c.a, c.b), c.ceil);
    EXPECT_EQ(checked_floor_div<i128>(c.a, c.b), static_cast<i128>(c.floor));
    EXPECT_EQ(checked_ceil_div<i128>(c.a, c.b), static_cast<i128>(c.ceil));
    if (c.b > 0) {
      EXPECT_EQ(floor_div(c.a, c.b), c.floor);
      EXPECT_EQ(ceil_div(c.a, c.b), c.ceil);
      std::int64_t m = floor_mod(c.a, c.b);
      EXPECT_GE(m, 0);
      EXPECT_LT(m, c.b);
    }
  }
  EXPECT_FALSE(checked_floor_div<std::int64_t>(5, 0));
  EXPECT_FALSE(checked_ceil_div<i128>(5, 0));
  // kMin / −1 would be kMax + 1, so both widths report overflow. Any other value divided by −1 is
  // just negated.
  EXPECT_FALSE(checked_floor_div<std::int64_t>(kMin, -1));
  EXPECT_FALSE(checked_ceil_div<i128>(kI128Min, -1));
  EXPECT_EQ(checked_floor_div<std::int64_t>(5, -1), -5);
  EXPECT_EQ(floor_mod<std::int64_t>(-5, 10), 5);
  EXPECT_EQ(floor_mod<std::int64_t>(kMin, 10), 2);
  EXPECT_EQ(floor_mod<std::int64_t>(kMin, -1), 0);
  EXPECT_EQ(floor_mod<i128>(-7, -2), -1);
}

TEST(Wide, SaturatingAndNarrowing) {
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_sub(kMin, 1), kMin);
  EXPECT_EQ(saturating_sub(kMax, -1), kMax);
  EXPECT_EQ(saturating_sub(5, 7), -2);
  // kMin × −1 is kMax + 1, which clamps to kMax.
  EXPECT_EQ(saturating_mul(kMax, -2), kMin);
  EXPECT_EQ(saturating_mul(kMin, -1), kMax);
  EXPECT_EQ(narrow_i64(static_cast<i128>(kMax)), kMax);
  EXPECT_FALSE(narrow_i64(static_cast<i128>(kMax) + 1));
  EXPECT_FALSE(narrow_i64(static_cast<i128>(kMin) - 1));
}

TEST(Wide, Text) {
  EXPECT_EQ(i128_to_string(0), "0");
  EXPECT_EQ(i128_to_string(-42), "-42");
  EXPECT_EQ(i128_to_string(kI128Max), "170141183460469231731687303715884105727");
  EXPECT_EQ(i128_to_string(kI128Min), "-170141183460469231731687303715884105728");
  // ~0 as u128 is 2^128 − 1, one more than twice kI128Max.
  EXPECT_EQ(u128_to_string(~static_cast<u128>(0)), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace qel
