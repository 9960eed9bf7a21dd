/*
 * Tests the position sizing route and its limit readers through the harness: a weights file
 * supplies the limit, a two-tier bracket fixture serves as the risk table, and requests reach
 * post_position_size without a token. One test pins the full answer for a worked example, another
 * the order in which bad inputs and settings are refused, and the last the plain and range-checked
 * readings of the limit.
 */
#include <gtest/gtest.h>

#include "harness.h"
#include "server/positions/sizing_limit.h"
#include "json/plain_number.h"
#include "support/source_dir.h"

namespace qel::positions::test {
namespace {

// The answer when the sizing setting is absent or not a number; several refusal cases and limit
// readings expect it verbatim.
constexpr const char* kNote =
    "The sizing settings do not set max_stop_fraction_to_liquidation, so the system will not assume a limit on how "
    "close a stop may sit to liquidation.";

class Sizing : public TradingHarness {
 protected:
  void limit(const std::string& toml) { write_file(state_.config_dir / "weights.toml", toml); }
  // Copies the bracket fixture over the configured table path, creating its directory first, so
  // the route finds a table.
  void table() {
    fs::create_directories(state_.risk_brackets_path.parent_path());
    fs::copy_file(qel::test::source_path("tests/analysis/risk/fixtures/two-tier-brackets.json"),
                  state_.risk_brackets_path, fs::copy_options::overwrite_existing);
  }
};

// Entry 100000 and notional 10000 at leverage 10 give margin 1000 and quantity 0.1. Liquidation
// sits 9638.554216867 below entry; the 0.7 limit allows 6746.987951806 of that, so the furthest
// stop is 93253.012048194. A stop at 92000 is 8000 away, 83% of the way to liquidation, so it is
// not allowed.
const char* kExample =
    R"({"table":{"symbol":"unknown","fetched_utc":"unknown","source":"unknown"},"tier":1,"maintenance_margin_rate_pct":"0.400000000","venue_max_leverage":125,"notional":"10000.000000000","margin":"1000.000000000","quantity":"0.100000000","liquidation":"90361.445783133","liquidation_distance":"9638.554216867","liquidation_distance_pct":"9.638554216","max_stop":"93253.012048194","max_stop_distance":"6746.987951806","max_stop_distance_pct":"6.746987951","risk_at_max_stop":"674.698795181","risk_as_pct_of_margin":"67.469879519","max_stop_fraction_pct":"70.000000000","assumptions":"Isolated margin, one-way mode, fees and funding excluded. A funded position liquidates marginally sooner than this.","stop":{"allowed":false,"fraction_pct":"83.000000001","limit":"93253.012048194","reason":"That stop sits 83.00% of the way to liquidation, which is past the 70.00% limit."}})";

TEST_F(Sizing, TheRouteExampleByteForByte) {
  limit("[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n");
  table();
  // The object and array forms must give the same bytes; the array's stop is padded with spaces,
  // which are trimmed.
  for (const char* body : {R"({"entry":"100000","notional":"10000","leverage":10,"side":"long","stop":"92000"})",
                           R"(["100000","10000",10,"long"," 92000 "])"}) {
    const http::Response r = size(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body, kExample);
  }
}

TEST_F(Sizing, RefusalsInTheirOrder) {
  const std::string good = R"({"entry":"100000","notional":"10000","leverage":10,"side":"long"})";
  // Cases follow the order of the checks: a body that does not deserialise gets 422 before any
  // setting is read, then come the weights file, the presence of the setting, the bracket table,
  // entry, notional, side, the limit's precision and range, leverage and last the stop. Where a
  // case carries two faults, the expected answer names the earlier check, as with a bad entry
  // beside a bad notional, or a bad side beside a limit of 1.5.
  struct Case {
    const char* name;
    std::string weights;  // "" leaves no file
    bool with_table;
    std::string body;
    int status;
    std::string answer;  // exact, or the opening of a plain-text refusal
  } cases[] = {
      {"body before the setting", "", false, R"({"entry":100000,"notional":"1","leverage":1,"side":"long"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"negative leverage", "", false, R"({"entry":"1","notional":"1","leverage":-1,"side":"long"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"short array", "", false, R"(["1","1",1])", 422, "Failed to deserialize the JSON body into the target type"},
      {"no file", "", false, good, 400, R"({"error":"No such file or directory"})"},
      {"note before the table", "[chart]\nserver_refresh_ms = 100\n", false, good, 400,
       std::string(R"({"error":")") + kNote + "\"}"},
      {"setting as a string", "[sizing]\nmax_stop_fraction_to_liquidation = \"0.7\"\n", true, good, 400,
       std::string(R"({"error":")") + kNote + "\"}"},
      {"section not a table", "sizing = 0.7\n", true, good, 400, std::string(R"({"error":")") + kNote + "\"}"},
      {"table missing", "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n", false, good, 400,
       R"({"error":"risk bracket table unusable: )"},
      {"entry", "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n", true,
       R"({"entry":"1e5","notional":"x","leverage":10,"side":"Long"})", 400,
       R"({"error":"entry price \"1e5\": not a plain decimal number: \"1e5\""})"},
      {"notional", "[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n", true,
       R"({"entry":" 100000 ","notional":"\t","leverage":10,"side":"Long"})", 400,
       R"({"error":"position size \"\\t\": empty decimal string"})"},
      {"side", "[sizing]\nmax_stop_fraction_to_liquidation = 1.5\n", true,
       R"({"entry":"100000","notional":"10000","leverage":10,"side":" long"})", 400,
       R"({"error":"The side must be \"long\" or \"short\". \" long\" is not allowed."})"},
      {"limit too precise", "[sizing]\nmax_stop_fraction_to_liquidation = 1e-10\n", true, good, 400,
       R"({"error":"max_stop_fraction_to_liquidation: \"0.0000000001\" has 10 fractional digits, more than the 9 that can be represented exactly"})"},
      {"limit above one", "[sizing]\nmax_stop_fraction_to_liquidation = 1.5\n", true, good, 400,
       R"({"error":"sizing.max_stop_fraction_to_liquidation must be in (0, 1]"})"},
      {"limit zero", "[sizing]\nmax_stop_fraction_to_liquidation = 0\n", true, good, 400,
       R"({"error":"sizing.max_stop_fraction_to_liquidation must be in (0, 1]"})"},
      {"leverage zero", "[sizing]\nmax_stop_fraction_to_liquidation = 1\n", true,
       R"({"entry":"100000","notional":"10000","leverage":0,"side":"long"})", 400,
       R"({"error":"leverage must be at least 1"})"},
      {"bad stop after the figures", "[sizing]\nmax_stop_fraction_to_liquidation = 1\n", true,
       R"({"entry":"100000","notional":"10000","leverage":10,"side":"long","stop":" 9.5.1 "})", 400,
       R"({"error":"stop price \"9.5.1\": not a plain decimal number: \"9.5.1\""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty directory, so files from the previous case cannot leak in.
    fs::remove_all(dir_);
    if (!c.weights.empty()) limit(c.weights);
    if (c.with_table) table();
    const http::Response r = size(c.body);
    EXPECT_EQ(r.status, c.status);
    // Only a prefix is compared, since some refusals go on with detail the cases do not fix.
    EXPECT_EQ(r.body.substr(0, c.answer.size()), c.answer);
  }
}

TEST_F(Sizing, LimitReaders) {
  // read_sizing_limit returns whatever number is set, even outside (0, 1] or NaN, while
  // read_sizing_limit_checked refuses those too. An inline table reads like a section, and a
  // non-number or missing key gives the note.
  struct Case {
    const char* toml;
    std::string plain;    // read_sizing_limit: the value, or the refusal
    std::string checked;  // read_sizing_limit_checked
  } cases[] = {
      {"[sizing]\nmax_stop_fraction_to_liquidation = 0.7\n", "0.7", "0.7"},
      {"[sizing]\nmax_stop_fraction_to_liquidation = 1\n", "1", "1"},
      {"sizing = { max_stop_fraction_to_liquidation = 0.25 }\n", "0.25", "0.25"},
      {"[sizing]\nmax_stop_fraction_to_liquidation = 1.5\n", "1.5",
       "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"[sizing]\nmax_stop_fraction_to_liquidation = -0.5\n", "-0.5",
       "sizing.max_stop_fraction_to_liquidation must be in (0, 1]"},
      {"[sizing]\nmax_stop_fraction_to_liquidation = nan\n", "NaN",
       "max_stop_fraction_to_liquidation: not a plain decimal number: \"NaN\""},
      {"[sizing]\nmax_stop_fraction_to_liquidation = true\n", kNote, kNote},
      {"[sizing]\nother = 1\n", kNote, kNote},
      {"[sizing\n", "invalid TOML", "invalid TOML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    limit(c.toml);
    // NaN gets its own text so the expectation has a stable string to compare.
    auto show = [](const Expected<double, std::string>& v) {
      return v ? (std::isnan(*v) ? std::string("NaN") : format_plain_double(*v)) : v.error();
    };
    EXPECT_EQ(show(read_sizing_limit(state_.config_dir)).substr(0, c.plain.size()), c.plain);
    EXPECT_EQ(show(read_sizing_limit_checked(state_.config_dir)).substr(0, c.checked.size()), c.checked);
  }
}

}  // namespace
}  // namespace qel::positions::test
