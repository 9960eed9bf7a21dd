/*
 * Checks size_position against a two-tier bracket fixture. size_position reads a risk bracket
 * table and a sizing request, then returns either a JSON string of margin, liquidation and stop
 * figures or a refusal message. Expected strings are compared whole, so key order and the
 * nine-digit decimals are part of what is tested. One test pins the order in which inputs are
 * checked. Another covers decode_json for the request body in its object and array forms.
 */
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "analysis/risk/sizing.h"
#include "support/source_dir.h"

namespace qel::risk {
namespace {

// The fixture table is read on every size_position call. At a 10000 notional it gives tier 1, with
// a 0.400% maintenance rate and a venue cap of 125, as kFigures shows.
const std::filesystem::path kTwoTiers = test::source_path("tests/analysis/risk/fixtures/two-tier-brackets.json");

// The defaults describe the worked example: a 10000 long at 100000 with 10x leverage. That makes
// the margin 10000 / 10 = 1000 and the quantity 10000 / 100000 = 0.1; stop stays absent unless
// given.
SizeRequest request(const char* entry = "100000", const char* notional = "10000", std::uint32_t lev = 10,
                    const char* side = "long", std::optional<std::string> stop = std::nullopt) {
  return SizeRequest{entry, notional, lev, side, std::move(stop)};
}

// This is the shared prefix of every successful result for the default request. It is left open so
// each test appends its own stop object or the closing brace. The figures agree with each other:
// distance 100000 − 90361.445783133 = 9638.554216867; max stop 100000 − 0.7 × 9638.554216867 =
// 93253.012048194; risk 0.1 × 6746.987951806 = 674.698795181, which is 67.47% of the 1000 margin.
const std::string kFigures =
    R"({"table":{"symbol":"unknown","fetched_utc":"unknown","source":"unknown"},"tier":1,)"
    R"("maintenance_margin_rate_pct":"0.400000000","venue_max_leverage":125,"notional":"10000.000000000",)"
    R"("margin":"1000.000000000","quantity":"0.100000000","liquidation":"90361.445783133",)"
    R"("liquidation_distance":"9638.554216867","liquidation_distance_pct":"9.638554216",)"
    R"("max_stop":"93253.012048194","max_stop_distance":"6746.987951806","max_stop_distance_pct":"6.746987951",)"
    R"("risk_at_max_stop":"674.698795181","risk_as_pct_of_margin":"67.469879519",)"
    R"("max_stop_fraction_pct":"70.000000000","assumptions":"Isolated margin, one-way mode, fees and funding )"
    R"(excluded. A funded position liquidates marginally sooner than this.")";

TEST(SizePosition, TheWorkedExampleByteForByte) {
  // A stop at 92000 is 8000 away, and 8000 / 9638.554216867 is about 83% of the way to
  // liquidation. That is past the 0.7 limit, so the stop is refused with the limit price quoted.
  auto beyond = size_position(kTwoTiers, request("100000", "10000", 10, "long", "92000"), 0.7);
  ASSERT_TRUE(beyond) << beyond.error();
  EXPECT_EQ(*beyond, kFigures + R"(,"stop":{"allowed":false,"fraction_pct":"83.000000001","limit":"93253.012048194",)"
                                R"("reason":"That stop sits 83.00% of the way to liquidation, which is past the 70.00% limit."}})");

  // Padding around the entry is trimmed, so the figures still match kFigures exactly. A stop at
  // 97000 is 3000 / 9638.55, about 31.125% of the way, and is allowed with neither a reason nor a
  // limit key.
  auto within = size_position(kTwoTiers, request(" 100000 ", "10000", 10, "long", "97000"), 0.7);
  ASSERT_TRUE(within);
  EXPECT_EQ(*within, kFigures + R"(,"stop":{"allowed":true,"fraction_pct":"31.125000001"}})");

  // A long's stop above the entry is refused on its side alone, and no fraction is reported.
  auto wrong = size_position(kTwoTiers, request("100000", "10000", 10, "long", "103000"), 0.7);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, kFigures + R"(,"stop":{"allowed":false,"reason":"A long's stop must be below the entry. This one would fill immediately."}})");

  // For a short, a stop equal to the entry also counts as the wrong side. Only the stop object is
  // searched for, because a short's figures differ from kFigures.
  auto short_at_entry = size_position(kTwoTiers, request("100000", "10000", 10, "short", "100000"), 0.7);
  ASSERT_TRUE(short_at_entry);
  EXPECT_NE(short_at_entry->find(R"("stop":{"allowed":false,"reason":"A short's stop must be above the entry. This one would fill immediately."}})"),
            std::string::npos);

  // No stop: empty, blank or absent all leave the key out.
  for (auto stop : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t")}) {
    auto none = size_position(kTwoTiers, request("100000", "10000", 10, "long", stop), 0.7);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, kFigures + "}");
  }
}

TEST(SizePosition, LimitOfOneAndIntegerLimit) {
  // With the limit at 1, the maximum stop sits on the liquidation price itself.
  auto one = size_position(kTwoTiers, request(), 1.0);
  ASSERT_TRUE(one);
  EXPECT_NE(one->find(R"("liquidation":"90361.445783133")"), std::string::npos);
  EXPECT_NE(one->find(R"("max_stop":"90361.445783133")"), std::string::npos);
  EXPECT_NE(one->find(R"("max_stop_fraction_pct":"100.000000000")"), std::string::npos);
}

// The cases are listed in the order size_position performs its checks. Each one fails at a single
// check because every earlier check passes.
TEST(SizePosition, RefusalsInTheirOrder) {
  const std::filesystem::path missing = kTwoTiers.parent_path() / "no-such-brackets.json";
  struct Case {
    const char* name;
    std::filesystem::path path;
    SizeRequest req;
    double limit;
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first case has every request field bad too, yet the unreadable table is what gets
  // reported. Leverage 0 in the middle cases is never reported, because entry, notional, side and
  // limit are all checked before it. The side is compared exactly, with no case folding or
  // trimming. The entry is quoted raw and then trimmed, while the stop is quoted trimmed in both
  // places. The limit is written with at most nine fractional digits, so 1e-10 is refused.
  const Case cases[] = {
      {"table before the body's fields", missing, request("x", "y", 0, "up"), 0.7,
       "risk bracket table unusable: " + missing.string() +
           " could not be read (No such file or directory). Run `python scripts/fetch-binance-brackets.py`."},
      {"entry quoted as sent", kTwoTiers, request(" 1e5\t", "y", 0, "up"), 0.7,
       R"(entry price " 1e5\t": not a plain decimal number: "1e5")"},
      {"empty entry", kTwoTiers, request("", "y", 0, "up"), 0.7, R"(entry price "": empty decimal string)"},
      {"notional", kTwoTiers, request("100000", "ten", 0, "up"), 0.7,
       R"(position size "ten": not a plain decimal number: "ten")"},
      {"side is exact", kTwoTiers, request("100000", "10000", 0, "Long"), 0.7,
       R"(The side must be "long" or "short". "Long" is not allowed.)"},
      {"side not trimmed", kTwoTiers, request("100000", "10000", 0, " long"), 0.7,
       R"(The side must be "long" or "short". " long" is not allowed.)"},
      {"limit too precise", kTwoTiers, request("100000", "10000", 0), 1e-10,
       R"(max_stop_fraction_to_liquidation: "0.0000000001" has 10 fractional digits, more than the 9 that can be represented exactly)"},
      {"limit not a number", kTwoTiers, request("100000", "10000", 0), nan,
       R"(max_stop_fraction_to_liquidation: not a plain decimal number: "NaN")"},
      {"limit 0", kTwoTiers, request("100000", "10000", 0), 0.0,
       "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"limit negative", kTwoTiers, request("100000", "10000", 0), -0.5,
       "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"limit above 1", kTwoTiers, request("100000", "10000", 0), 1.5,
       "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"leverage 0 after the limit", kTwoTiers, request("100000", "10000", 0), 0.7, "leverage must be at least 1"},
      {"a bad stop replaces the figures", kTwoTiers, request("100000", "10000", 10, "long", "  9x "), 0.7,
       R"(stop price "9x": not a plain decimal number: "9x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = size_position(c.path, c.req, c.limit);
    // Streaming *got prints the unexpected figures if a case succeeds.
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error(), c.error);
  }
}

// decode_json accepts the request as an object keyed by field name, ignoring unknown keys such as
// "x" and taking a null stop as absent. It also accepts a positional array of entry, notional,
// leverage, side and optional stop. It refuses a numeric entry, negative or fractional leverage,
// and an array that stops before the side.
TEST(SizeRequestBody, ObjectAndArrayForms) {
  auto obj = decode_json<SizeRequest>(R"({"entry":"1","notional":"2","leverage":3,"side":"long","stop":null,"x":1})");
  ASSERT_TRUE(obj);
  EXPECT_FALSE(obj->stop);
  auto arr = decode_json<SizeRequest>(R"(["1","2",3,"short","4"])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->side, "short");
  EXPECT_EQ(arr->stop.value(), "4");
  EXPECT_FALSE(decode_json<SizeRequest>(R"({"entry":1,"notional":"2","leverage":3,"side":"long"})"));
  EXPECT_FALSE(decode_json<SizeRequest>(R"({"entry":"1","notional":"2","leverage":-1,"side":"long"})"));
  EXPECT_FALSE(decode_json<SizeRequest>(R"({"entry":"1","notional":"2","leverage":1.5,"side":"long"})"));
  EXPECT_FALSE(decode_json<SizeRequest>(R"(["1","2",3])"));
}

}  // namespace
}  // namespace qel::risk
