/*
 * Tests liquidation_price, which picks the risk tier for a position's notional, checks the
 * leverage against it and computes a fixed-point liquidation price. It also works out a furthest
 * stop at a given fraction of the liquidation distance, and risk figures. Separate tests cover
 * stop_distance_fraction's verdict for a chosen stop and format_two_decimals. Worked figures use
 * the two-tier table, an entry of 100000 and a notional of 10000.
 */
#include <string>

#include <gtest/gtest.h>

#include "analysis/risk/liquidation.h"
#include "core/decimal.h"

namespace qel::risk {
namespace {

// value() throws on bad text, so fixture strings must be plain decimals.
i128 units(const char* text) { return parse_decimal_1e9(text).value().units; }
Decimal dec(const char* text) { return parse_decimal_1e9(text).value(); }
std::string wide(i128 v) { return format_decimal_wide(v); }

// Every tier built here has a minimum leverage of 1.
RiskTier tier(std::uint32_t seq, const char* floor, const char* cap, const char* rate, const char* cum,
              std::uint32_t max_lev) {
  return RiskTier{seq, units(floor), units(cap), units(rate), units(cum), 1, max_lev};
}

RiskBracketTable two_tiers() {
  RiskBracketTable t;
  t.tiers = {tier(1, "0", "50000", "0.004", "0", 125), tier(2, "50000", "600000", "0.005", "50", 100)};
  return t;
}

// By default the furthest stop lies 0.7 of the way from the entry to the liquidation price.
Expected<SizingFigures, LiquidationError> figures(const char* notional, const char* entry, std::uint32_t lev, Side side,
                                                  const RiskBracketTable& table = two_tiers(),
                                                  const char* fraction = "0.7") {
  return liquidation_price(SizingPosition{units(notional), dec(entry), lev, side}, table, units(fraction));
}

TEST(LiquidationPrice, WorkedFiguresForBothSides) {
  struct Case {
    Side side;
    const char* liq;
    const char* dist;
    const char* dist_pct;
    const char* max_stop;
    const char* max_dist;
    const char* max_dist_pct;
    const char* risk;
    const char* risk_pct;
  };
  // For a long: 100000 × (1 - 0.1) / (1 - 0.004) = 90361.44578313…, rounded up toward the entry.
  // 0.7 of the 9638.554216867 distance puts the stop at 93253.012048194. The short uses 100000 ×
  // 1.1 / 1.004 = 109561.752988047…, rounded down toward the entry. Percentages are truncated, and
  // quantity is 10000/100000 = 0.1.
  const Case cases[] = {
      {Side::Long, "90361.445783133", "9638.554216867", "9.638554216", "93253.012048194", "6746.987951806",
       "6.746987951", "674.698795181", "67.469879519"},
      {Side::Short, "109561.752988047", "9561.752988047", "9.561752988", "106693.227091632", "6693.227091632",
       "6.693227091", "669.322709164", "66.932270917"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.liq);
    auto f = figures("10000", "100000", 10, c.side);
    ASSERT_TRUE(f) << describe_liquidation_error(f.error());
    EXPECT_EQ(wide(f->liquidation_price.units), c.liq);
    EXPECT_EQ(wide(f->liquidation_distance.units), c.dist);
    EXPECT_EQ(wide(f->liquidation_distance_pct), c.dist_pct);
    EXPECT_EQ(wide(f->max_stop_price.units), c.max_stop);
    EXPECT_EQ(wide(f->max_stop_distance.units), c.max_dist);
    EXPECT_EQ(wide(f->max_stop_distance_pct), c.max_dist_pct);
    EXPECT_EQ(wide(f->quantity), "0.100000000");
    EXPECT_EQ(wide(f->margin), "1000.000000000");
    EXPECT_EQ(wide(f->risk_at_max_stop), c.risk);
    EXPECT_EQ(wide(f->risk_pct_of_margin), c.risk_pct);
    EXPECT_EQ(wide(f->maintenance_rate), "0.004000000");
    EXPECT_EQ(f->tier_seq, 1u);
    EXPECT_EQ(f->tier_max_leverage, 125u);
  }
}

TEST(LiquidationPrice, TierChoiceAndEdges) {
  // Tier 2 takes a notional from its floor on, the cumulative amount included.
  auto t2 = figures("100000", "100000", 20, Side::Long);
  ASSERT_TRUE(t2);
  EXPECT_EQ(wide(t2->liquidation_price.units), "95427.135678392");
  EXPECT_EQ(t2->tier_seq, 2u);
  // A notional equal to tier 1's cap of 50000 is tier 2's floor, so caps are exclusive.
  auto at_cap = figures("50000", "100000", 10, Side::Long);
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->tier_seq, 2u);

  // Leverage 1 without a cumulative amount: x reaches 1, the long liquidates at 0.
  auto lev1 = figures("10000", "100000", 1, Side::Long);
  ASSERT_TRUE(lev1);
  EXPECT_EQ(lev1->liquidation_price.units, 0);
  EXPECT_EQ(wide(lev1->liquidation_distance_pct), "100.000000000");

  // 1/3 is 0.333333333: E(1 - 0.333333333)/(0.996), rounded up.
  auto lev3 = figures("10000", "100000", 3, Side::Long);
  ASSERT_TRUE(lev3);
  EXPECT_EQ(wide(lev3->liquidation_price.units), "66934.404317270");

  // A limit of 1 puts the furthest stop on the liquidation price.
  auto full = figures("10000", "100000", 10, Side::Long, two_tiers(), "1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->max_stop_price, full->liquidation_price);
}

TEST(LiquidationPrice, RefusalsAndTheirTexts) {
  RiskBracketTable wide_lev;
  wide_lev.tiers = {tier(1, "0", "50000", "0.004", "0", 1000)};
  struct Case {
    const char* name;
    const char* notional;
    const char* entry;
    std::uint32_t lev;
    Side side;
    RiskBracketTable table;
    const char* text;
  };
  // Leverage 0 is refused before the zero entry or notional is looked at. A notional of 600000
  // equals the last cap, and an empty table reports a cap of 0. With wide_lev, leverage up to 1000
  // passes the tier check, so 1/500 and even 1/250 = 0.004 equal to the rate count as liquidated
  // at once.
  const Case cases[] = {
      {"leverage 0 before anything else", "0", "0", 0, Side::Long, two_tiers(), "leverage must be at least 1"},
      {"entry 0", "10000", "0", 10, Side::Long, two_tiers(), "The entry price must be greater than zero."},
      {"negative notional", "-1", "100000", 10, Side::Long, two_tiers(),
       "The position size must be greater than zero."},
      {"the last cap is beyond", "600000", "100000", 10, Side::Long, two_tiers(),
       "The position size is beyond the venue's largest published risk tier (600000.000000000 USDT), so "
       "liquidation cannot be computed."},
      {"no tiers", "1", "100000", 10, Side::Long, RiskBracketTable{},
       "The position size is beyond the venue's largest published risk tier (0.000000000 USDT), so liquidation "
       "cannot be computed."},
      {"above the tier", "100000", "100000", 101, Side::Long, two_tiers(),
       "leverage 101x exceeds the venue maximum of 100x for a position this size (risk tier 2)"},
      // 1/500 = 0.002 is less than the 0.004 maintenance: the formula would put a long's
      // liquidation above its entry (100200.803212852) and a short's below.
      {"long liquidated at once", "10000", "100000", 500, Side::Long, wide_lev,
       "leverage 500x leaves less margin than risk tier 1 requires, so the position would be liquidated at once"},
      {"short liquidated at once", "10000", "100000", 500, Side::Short, wide_lev,
       "leverage 500x leaves less margin than risk tier 1 requires, so the position would be liquidated at once"},
      {"x equal to R", "10000", "100000", 250, Side::Long, wide_lev,
       "leverage 250x leaves less margin than risk tier 1 requires, so the position would be liquidated at once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = figures(c.notional, c.entry, c.lev, c.side, c.table);
    ASSERT_FALSE(f);
    EXPECT_EQ(describe_liquidation_error(f.error()), c.text);
  }
}

TEST(LiquidationPrice, OverflowIsOutOfRange) {
  RiskBracketTable huge;
  // One tier covering every i128 notional, with a 0.004 rate, so only the arithmetic limits the
  // result.
  huge.tiers = {RiskTier{1, 0, kI128Max, 4'000'000, 0, 1, 125}};
  // E x N / E with the largest Decimal entry and a notional near 2^126 overflows the products.
  auto f = liquidation_price(SizingPosition{kI128Max / 4, Decimal{INT64_MAX}, 10, Side::Short}, huge, kOne);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, LiquidationError::Kind::OutOfRange);
  EXPECT_EQ(describe_liquidation_error(f.error()), "position size out of representable range");
  // A short liquidation price above the Decimal range is refused, not wrapped.
  auto g = liquidation_price(SizingPosition{units("10000"), Decimal{INT64_MAX - 10}, 10, Side::Short}, huge, kOne);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().kind, LiquidationError::Kind::OutOfRange);
}

TEST(StopDistance, VerdictsCompareDistances) {
  auto longf = figures("10000", "100000", 10, Side::Long).value();
  auto shortf = figures("10000", "100000", 10, Side::Short).value();
  const Decimal entry = dec("100000");

  // A 3000 stop distance over the 9638.554216867 liquidation distance is 31.125%. The result is
  // given as 31.125000001.
  auto within = stop_distance_fraction(longf, entry, Side::Long, dec("97000"));
  EXPECT_EQ(within.kind, StopCheck::Kind::Within);
  EXPECT_EQ(wide(within.fraction_pct), "31.125000001");

  // 8000 / 9638.554216867 is 83%, and 92000 lies below the 93253.012048194 furthest stop, so the
  // stop is beyond the limit.
  auto beyond = stop_distance_fraction(longf, entry, Side::Long, dec("92000"));
  EXPECT_EQ(beyond.kind, StopCheck::Kind::BeyondLimit);
  EXPECT_EQ(wide(beyond.fraction_pct), "83.000000001");
  EXPECT_EQ(wide(beyond.max_stop.units), "93253.012048194");
  EXPECT_EQ(beyond.stop, dec("92000"));

  // A long's stop must be strictly below the entry and a short's strictly above, so a stop at the
  // entry is the wrong side.
  EXPECT_EQ(stop_distance_fraction(longf, entry, Side::Long, dec("103000")).kind, StopCheck::Kind::WrongSide);
  EXPECT_EQ(stop_distance_fraction(longf, entry, Side::Long, entry).kind, StopCheck::Kind::WrongSide);
  EXPECT_EQ(stop_distance_fraction(shortf, entry, Side::Short, entry).kind, StopCheck::Kind::WrongSide);
  EXPECT_EQ(stop_distance_fraction(shortf, entry, Side::Short, dec("99000")).kind, StopCheck::Kind::WrongSide);

  // Exactly at the furthest stop is still allowed, one unit further is not.
  EXPECT_EQ(stop_distance_fraction(longf, entry, Side::Long, longf.max_stop_price).kind, StopCheck::Kind::Within);
  EXPECT_EQ(stop_distance_fraction(longf, entry, Side::Long, Decimal{longf.max_stop_price.units - 1}).kind,
            StopCheck::Kind::BeyondLimit);
  EXPECT_EQ(stop_distance_fraction(shortf, entry, Side::Short, shortf.max_stop_price).kind,
            StopCheck::Kind::Within);
}

TEST(FormatTwoDecimals, RoundsHalfUpAndCarries) {
  struct Case {
    const char* value;
    const char* text;
  };
  // Rounding looks at everything past the second decimal at once, half up. 83.454999999 becomes
  // 83.45, not 83.46 as rounding in two steps would give. Carries run through, so 99.995 becomes
  // 100.00.
  const Case cases[] = {
      {"70", "70.00"},       {"83.456", "83.46"},       {"83.455", "83.46"},       {"83.454999999", "83.45"},
      {"99.996", "100.00"},  {"99.995", "100.00"},      {"99.994999999", "99.99"}, {"0", "0.00"},
      {"0.005", "0.01"},     {"0.004999999", "0.00"},   {"83.000000001", "83.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(format_two_decimals(units(c.value)), c.text);
  }
}

}  // namespace
}  // namespace qel::risk
