/*
 * Tests the risk bracket parser. It reads a JSON table of notional tiers into fixed-point values
 * and checks that the tiers form a contiguous ladder of rising maintenance rates. Each rule has
 * its exact refusal text. Fixtures are built from kTier1 and tier2, which replaces or leaves out
 * one field at a time. A final test reads from files on disk.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/risk/brackets.h"
#include "core/decimal.h"

namespace qel::risk {
namespace {

// A valid first tier: from notional 0 to 50000, with rate 0.004, cumulative amount 0 and leverage
// 1 to 125.
const char* const kTier1 =
    R"({"seq":1,"notional_floor":0,"notional_cap":50000,"maintenance_margin_rate":0.004,"cum_maintenance_amount":0,"min_open_leverage":1,"max_open_leverage":125})";

std::string with_tiers(const std::string& tiers) { return R"({"tiers":[)" + tiers + "]}"; }

// The second tier with one field replaced by raw JSON text.
std::string tier2(const std::string& field = "", const std::string& value = "") {
  // The defaults continue exactly from kTier1's cap of 50000 and raise the rate to 0.005, so the
  // two tiers pass every table rule.
  std::string fields[][2] = {{"seq", "2"},
                             {"notional_floor", "50000"},
                             {"notional_cap", "600000"},
                             {"maintenance_margin_rate", "0.005"},
                             {"cum_maintenance_amount", "50"},
                             {"min_open_leverage", "1"},
                             {"max_open_leverage", "100"}};
  std::string out = "{";
  for (auto& f : fields) {
    // A named field with no value is left out. A named field with a value has its raw text
    // replaced, so it can be a quoted string or null.
    if (f[0] == field && value.empty()) continue;  // left out
    if (out.size() > 1) out += ",";
    out += "\"" + f[0] + "\":" + (f[0] == field ? value : f[1]);
  }
  return out + "}";
}

TEST(RiskBrackets, ParsesTheTableWithDefaultsForTheTexts) {
  auto t = parse_risk_brackets_text(with_tiers(std::string(kTier1) + "," + tier2()));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->symbol, "unknown");
  EXPECT_EQ(t->fetched_utc, "unknown");
  EXPECT_EQ(t->source, "unknown");
  ASSERT_EQ(t->tiers.size(), 2u);
  EXPECT_EQ(t->tiers[1].seq, 2u);
  // Decimal fields are held as i128 counts at kDecimalScale. The rate 0.005 becomes 5'000'000,
  // which is a scale of 1e9.
  EXPECT_EQ(t->tiers[1].notional_floor, 50000 * static_cast<i128>(kDecimalScale));
  EXPECT_EQ(t->tiers[1].maintenance_margin_rate, 5'000'000);
  EXPECT_EQ(t->tiers[1].cum_maintenance_amount, 50 * static_cast<i128>(kDecimalScale));
  EXPECT_EQ(t->tiers[1].max_open_leverage, 100u);

  auto named = parse_risk_brackets_text(R"({"symbol":"BTCUSDT","fetched_utc":"2025-01-01T00:00:00Z","source":7,"tiers":[)" +
                                        std::string(kTier1) + "]}");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->symbol, "BTCUSDT");
  EXPECT_EQ(named->fetched_utc, "2025-01-01T00:00:00Z");
  EXPECT_EQ(named->source, "unknown");  // not a string
}

TEST(RiskBrackets, RefusalTexts) {
  const std::string t1(kTier1);
  struct Case {
    std::string text;
    std::string error;
  };
  // A tier that is not an object reports its first integer field. A missing integer field is
  // reported as "not a whole number", while a missing decimal field is reported as "missing".
  // 4294967296 is 2^32, one past the uint32 range. Decimals must be plain text with at most 9
  // fractional digits, so 1e-10 and 0.0050000001 are refused. The table rules are: at least one
  // tier, a first floor of 0 with a cumulative amount of 0, no gaps, non-empty tiers, a plausible
  // and strictly rising rate, and leverage of at least 1. Tiers are counted from 1.
  const Case cases[] = {
      {"[]", "no `tiers` array"},
      {R"({"tiers":{}})", "no `tiers` array"},
      {R"({"tiers":[5]})", R"(field "seq" is not a whole number)"},
      {with_tiers(t1 + "," + tier2("seq", "1.0")), R"(field "seq" is not a whole number)"},
      {with_tiers(t1 + "," + tier2("seq", "-1")), R"(field "seq" is not a whole number)"},
      {with_tiers(t1 + "," + tier2("max_open_leverage", "4294967296")),
       R"(field "max_open_leverage" is not a whole number)"},
      {with_tiers(t1 + "," + tier2("min_open_leverage")), R"(field "min_open_leverage" is not a whole number)"},
      {with_tiers(t1 + "," + tier2("notional_cap")), R"(missing field "notional_cap")"},
      {with_tiers(t1 + "," + tier2("maintenance_margin_rate", "\"0.004\"")),
       R"(field "maintenance_margin_rate" is "0.004", not a number)"},
      {with_tiers(t1 + "," + tier2("cum_maintenance_amount", "null")),
       R"(field "cum_maintenance_amount" is null, not a number)"},
      {with_tiers(t1 + "," + tier2("maintenance_margin_rate", "0.0000000001")),
       R"(field "maintenance_margin_rate" = 1e-10: not a plain decimal number: "1e-10")"},
      {with_tiers(t1 + "," + tier2("maintenance_margin_rate", "0.0050000001")),
       R"(field "maintenance_margin_rate" = 0.0050000001: "0.0050000001" has 10 fractional digits, more than the 9 that can be represented exactly)"},
      {with_tiers(""), "no tiers"},
      {with_tiers(tier2()), "the first tier does not start at notional 0"},
      {with_tiers(tier2("notional_floor", "0")), "the first tier has a non-zero maintenance amount"},
      {with_tiers(t1 + "," + tier2("notional_floor", "40000")),
       "tier 2 leaves a gap: floor 40000.000000000 does not continue from 50000.000000000"},
      {with_tiers(t1 + "," + tier2("notional_cap", "50000")), "tier 2 is empty"},
      {with_tiers(t1 + "," + tier2("maintenance_margin_rate", "1")),
       "tier 2 has an implausible maintenance margin rate"},
      {with_tiers(t1 + "," + tier2("maintenance_margin_rate", "0.004")),
       "tier 2 does not raise the maintenance margin rate"},
      {with_tiers(t1 + "," + tier2("max_open_leverage", "0")), "tier 2 permits no leverage at all"},
      // Out of order is a gap, never sorted.
      {with_tiers(t1 + "," + tier2("notional_floor", "600000") + "," + tier2()),
       "tier 2 leaves a gap: floor 600000.000000000 does not continue from 50000.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_risk_brackets_text(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), c.error);
  }
  // A JSON syntax error passes through with its position.
  auto syntax = parse_risk_brackets_text("{\"tiers\": [1,}");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().find("line 1 column"), std::string::npos) << syntax.error();
}

TEST(RiskBrackets, FileLocationAndUnreadableFile) {
  // The default table sits under reference/ below the given root.
  EXPECT_EQ(locate_risk_brackets("."), std::filesystem::path("./reference/binance-brackets.json"));
  // The process id in the directory name keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("qel-brackets-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto missing = parse_risk_brackets(dir / "nope.json");
  ASSERT_FALSE(missing);
  // An unreadable file's error carries the operating system's message and how to fetch the table.
  EXPECT_EQ(missing.error(), (dir / "nope.json").string() +
                                 " could not be read (No such file or directory). Run `python "
                                 "scripts/fetch-binance-brackets.py`.");
  {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before it is parsed.
    std::ofstream(dir / "b.json") << with_tiers(kTier1);
  }
  EXPECT_TRUE(parse_risk_brackets(dir / "b.json"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::risk
