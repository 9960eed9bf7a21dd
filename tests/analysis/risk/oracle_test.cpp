// Liquidation prices checked against exact rational values computed by
// tools/liquidation-oracle/oracle.py (fixture fixtures/liquidation_oracle.json).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "analysis/risk/liquidation.h"
#include "core/decimal.h"
#include "json/reader.h"
#include "support/source_dir.h"

namespace qel::risk {
namespace {

// Reads the fixture's e12 fields, treated here as plain digit strings, into i128 by multiplying by
// ten and adding each digit.
i128 parse_i128(const std::string& s) {
  i128 v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

TEST(LiquidationOracle, PriceLiesBetweenTheExactValueAndTheEntry) {
  const auto path = test::source_path("tests/analysis/risk/fixtures/liquidation_oracle.json");
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = read_json(text);
  ASSERT_TRUE(doc) << doc.error().text();
  std::size_t checked = 0;
  for (const Json& t : doc->at("tables")) {
    // Each table's brackets are written back to text and go through the same parser as a file.
    auto table = parse_risk_brackets_text(t.at("brackets").dump());
    ASSERT_TRUE(table) << table.error();
    for (const Json& c : t.at("cases")) {
      SCOPED_TRACE(c.dump());
      const Decimal entry = parse_decimal_1e9(c.at("entry").get<std::string>()).value();
      const i128 notional = parse_decimal_1e9(c.at("notional").get<std::string>()).value().units;
      const Side side = c.at("side") == "long" ? Side::Long : Side::Short;
      auto f = liquidation_price(SizingPosition{notional, entry, c.at("leverage").get<std::uint32_t>(), side},
                                 *table, 700'000'000);
      // Counted before any check, so the final comparison shows every fixture case was reached.
      ++checked;
      if (c.at("liquidated_at_once").get<bool>()) {
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().kind, LiquidationError::Kind::LiquidatedAtOnce);
        continue;
      }
      ASSERT_TRUE(f) << describe_liquidation_error(f.error());
      // All in units of 1e-12: the price's count of 1e-9 times 1000.
      const i128 p = static_cast<i128>(f->liquidation_price.units) * 1000;
      const i128 e = static_cast<i128>(entry.units) * 1000;
      const i128 lo = parse_i128(c.at("exact_floor_e12").get<std::string>());
      const i128 hi = parse_i128(c.at("exact_ceil_e12").get<std::string>());
      // For a long, p is bounded below by the ceiling but measured from the floor, which can be
      // one unit lower. The extra 1 covers that step.
      const i128 tol = parse_i128(c.at("tolerance_e12").get<std::string>()) + 1;
      // A long's price lies at or above the exact value and below the entry. A short's lies at or
      // below the exact value and above the entry.
      if (side == Side::Long) {
        EXPECT_GE(p, hi);  // never further from the entry than the exact price
        EXPECT_LT(p, e);
        EXPECT_LE(p - lo, tol);
      } else {
        EXPECT_LE(p, lo);
        EXPECT_GT(p, e);
        EXPECT_LE(hi - p, tol);
      }
    }
  }
  EXPECT_EQ(checked, doc->at("case_count").get<std::size_t>());
}

}  // namespace
}  // namespace qel::risk
