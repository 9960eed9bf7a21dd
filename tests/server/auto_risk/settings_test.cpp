/*
 * Tests how auto-risk settings are turned into JSON text and back, checked against their allowed
 * ranges, and loaded from or saved to a tenant's data folder. Decoding only checks the shape and
 * types of the JSON. validate_auto_risk_settings then enforces the ranges and reports just the
 * first problem it finds. load_auto_risk_settings combines both steps and falls back to the
 * defaults on any failure. save_auto_risk_settings writes through a temporary file next to the
 * target.
 */
#include "server/auto_risk/settings_file.h"

#include <gtest/gtest.h>

#include "pass_harness.h"

namespace qel::auto_risk::test {
namespace {

// The writer's exact output for the defaults: two-space indentation, keys in a fixed order, and
// whole numbers printed with a trailing ".0" (for example 10.0).
constexpr const char* kDefaultsDocument = R"({
  "trigger": "mark",
  "fees_pct": 0.0,
  "stop_to_entry": {
    "on": false,
    "timeframe": "5m",
    "min_move_pct": 0.5
  },
  "trailing": {
    "on": false,
    "distance_pct": 0.5,
    "min_move_pct": 0.5
  },
  "smart": {
    "on": false,
    "mode": "standard",
    "fib": 0.95,
    "min_move_pct": 0.5
  },
  "take_profit": {
    "on": false,
    "share_pct": 10.0,
    "strictness": "standard",
    "min_move_pct": 0.5
  }
})";

TEST(AutoRiskSettingsDocument, DefaultsAreWrittenExactly) {
  EXPECT_EQ(auto_settings_document(default_auto_risk_settings()), kDefaultsDocument);
  // The standalone stop-to-entry default must equal a value-initialized StopToEntry, so the two
  // ways of getting a default agree.
  EXPECT_EQ(default_stop_to_entry(), StopToEntry{});
}

TEST(AutoRiskSettingsDocument, DecodingRules) {
  struct Row {
    const char* text;
    bool usable;
  };
  // Decoding accepts any value whose types fit, even when it is out of range, and refuses wrong
  // types, enum text in the wrong case, nulls, repeated keys, and text after or missing from the
  // document.
  const Row rows[] = {
      {"{}", true},
      {R"({"trailing":{"on":true}})", true},
      {R"({"fees_pct":0.1,"extra":1,"trailing":{"on":true,"note":"x"}})", true},
      {R"({"fees_pct":5,"stop_to_entry":{"timeframe":"7m"}})", true},  // no range checks here
      {R"(["last", 1])", true},
      {R"({"smart":[true, "tight", 1.05]})", true},
      {R"({"fees_pct":"0.1"})", false},
      {R"({"trigger":"Mark"})", false},
      {R"({"smart":null})", false},
      {R"({"fees_pct":null})", false},
      {R"({"trailing":{"on":1}})", false},
      {R"({"fees_pct":1,"fees_pct":1})", false},
      {R"({} x)", false},
      {R"({"fees_pct":)", false},
  };
  for (const Row& row : rows) EXPECT_EQ(decode_json<AutoRiskSettings>(row.text).has_value(), row.usable) << row.text;

  // Unknown keys are skipped at every level, and absent keys keep their default, so only fees_pct
  // and trailing.on differ from a default AutoRiskSettings.
  auto partial = decode_json<AutoRiskSettings>(R"({"fees_pct":0.1,"extra":1,"trailing":{"on":true,"note":"x"}})");
  AutoRiskSettings expect;
  expect.fees_pct = 0.1;
  expect.trailing.on = true;
  EXPECT_EQ(*partial, expect);
  // The array form fills fields by position: trigger, fees_pct, stop_to_entry, trailing, smart.
  // The inner smart array stops after mode, so fib keeps its default of 0.95.
  auto array = decode_json<AutoRiskSettings>(R"(["last", 1, {}, {}, [true, "tight"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->trigger, StopTrigger::Last);
  EXPECT_EQ(array->smart.mode, SmartMode::Tight);
  EXPECT_TRUE(array->smart.on);
  EXPECT_EQ(array->smart.fib, 0.95);

  auto wrong = decode_json<AutoRiskSettings>(R"({"smart":null})");
  ASSERT_FALSE(wrong);
  // The error message names the struct whose decoding failed, which tells a reader which part of
  // the document is wrong.
  EXPECT_NE(wrong.error().message.find("struct Smart"), std::string::npos) << wrong.error().message;
  auto not_object = decode_json<AutoRiskSettings>("3");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().message.find("struct Settings"), std::string::npos) << not_object.error().message;
}

TEST(AutoRiskSettingsDocument, ChecksInOrderFirstFailureOnly) {
  // Applies one change to default settings and returns the first failure sentence, or an empty
  // string when every check passes.
  auto with = [](auto change) {
    AutoRiskSettings s;
    change(s);
    return validate_auto_risk_settings(s).value_or("");
  };
  EXPECT_EQ(with([](AutoRiskSettings&) {}), "");
  // Both upper bounds are inclusive: fees of 2 and a share of 100 pass.
  EXPECT_EQ(with([](AutoRiskSettings& s) {
              s.fees_pct = 2;
              s.take_profit.share_pct = 100;
            }),
            "");
  EXPECT_EQ(with([](AutoRiskSettings& s) { s.fees_pct = 5; }),
            "The round-trip fees must be between 0 and 2. The value given was 5.");
  EXPECT_EQ(with([](AutoRiskSettings& s) { s.take_profit.share_pct = 0.5; }),
            "The take-profit share must be between 1 and 100. The value given was 0.5.");
  EXPECT_EQ(with([](AutoRiskSettings& s) { s.trailing.distance_pct = 12; }),
            "The trailing distance must be between 0.05 and 10. The value given was 12.");
  // NaN fails the range check instead of slipping through comparisons, and it is printed as "NaN"
  // in the sentence.
  EXPECT_EQ(with([](AutoRiskSettings& s) { s.smart.fib = std::numeric_limits<double>::quiet_NaN(); }),
            "The smart stop fib must be between 0.5 and 1.5. The value given was NaN.");
  // Timeframes are compared case-sensitively against the fixed list, so "5M" fails even though
  // "5m" is allowed.
  EXPECT_EQ(with([](AutoRiskSettings& s) { s.stop_to_entry.timeframe = "5M"; }),
            "The stop-to-entry timeframe must be one of 10s, 30s, 1m, 3m, 5m, 10m, 15m, 24m, 30m, 1h, 2h, 3h, 4h. The "
            "value given was 5M.");
  // Both fields are bad, but only the fees sentence comes back: fees are checked before the
  // timeframe, and checking stops at the first failure.
  EXPECT_EQ(with([](AutoRiskSettings& s) {
              s.fees_pct = -1;
              s.stop_to_entry.timeframe = "7m";
            }),
            "The round-trip fees must be between 0 and 2. The value given was -1.");
  EXPECT_EQ(with([](AutoRiskSettings& s) { s.take_profit.min_move_pct = 20.5; }),
            "The take-profit minimum move must be between 0 and 20. The value given was 20.5.");
}

class SettingsStore : public PassHarness {};

// Loading never fails outward. A missing file, text that does not decode, and settings that decode
// but fail validation all yield the defaults.
TEST_F(SettingsStore, LoadFallsBackToTheDefaults) {
  const TenantStore store = open_local_tenant(ctx_.data_dir);
  EXPECT_EQ(load_auto_risk_settings(store), AutoRiskSettings{});  // no file
  struct Row {
    const char* text;
    bool trailing_on;
  };
  const Row rows[] = {
      {R"({"trailing":{"on":true}})", true},
      {R"({"trailing":{"on":true},"fees_pct":"0.1"})", false},  // does not decode
      {R"({"trailing":{"on":true},"fees_pct":5})", false},      // decodes, fails the checks
      {"", false},
  };
  for (const Row& row : rows) {
    // Each row overwrites the same file. Only the first row both decodes and passes validation, so
    // only it turns trailing on.
    write_file(ctx_.data_dir / "auto-risk.json", row.text);
    EXPECT_EQ(load_auto_risk_settings(store).trailing.on, row.trailing_on) << row.text;
  }
  fs::remove(ctx_.data_dir / "auto-risk.json");
  // A folder standing at the file's path makes the read fail, and load still returns the defaults
  // rather than an error.
  fs::create_directories(ctx_.data_dir / "auto-risk.json");  // unreadable as a file
  EXPECT_EQ(load_auto_risk_settings(store), AutoRiskSettings{});
}

TEST_F(SettingsStore, SaveWritesTheDocumentOrTellsTheStoreError) {
  const TenantStore store = open_local_tenant(ctx_.data_dir);
  AutoRiskSettings s;
  s.take_profit.share_pct = 12.5;
  ASSERT_TRUE(save_auto_risk_settings(s, store));
  EXPECT_EQ(read_file(ctx_.data_dir / "auto-risk.json"), auto_settings_document(s));
  EXPECT_EQ(load_auto_risk_settings(store), s);
  // A folder at the temporary file's name blocks the save. The error carries the "state storage: "
  // prefix, and the settings saved earlier still load unchanged.
  fs::create_directories(ctx_.data_dir / "auto-risk.json.tmp");
  auto failed = save_auto_risk_settings(AutoRiskSettings{}, store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("state storage: ", 0), 0u) << failed.error();
  EXPECT_EQ(load_auto_risk_settings(store), s);
}

}  // namespace
}  // namespace qel::auto_risk::test
