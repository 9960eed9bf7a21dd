/*
 * Checks the functions that decide whether an order may leave the process. read_safety_mode and
 * read_safety_setting scan weights.toml line by line, and read_execution_venue picks the venue
 * from the same file. has_runtime_opt_in looks at the armed flag and the process environment.
 * resolve_execution_target and resolve_read_target combine these with the credentials in .env into
 * either a host with keys or a refusal. Each test rewrites the files through the fixture and calls
 * the functions directly, so no request is made and each case reads as input text against outcome.
 */
#include "server/execution/gate.h"

#include "harness.h"

namespace qel::execution::test {
namespace {

using Gate = ExecutionHarness;

// Each row pins one parsing rule, and any text the scanner cannot read as one quoted mode in a
// [safety] section falls back to paper. A bare live is paper, and so are a repeated mode key, a
// comment after the header and a capitalised key. Spaces inside the brackets are accepted, and the
// value is trimmed and compared without case, so "  LIVE " is live. A comment after the value is
// ignored, a later [safety] section still counts, and one byte that is not UTF-8 makes the whole
// file paper.
TEST_F(Gate, TheLineScannerDecidesTheSafetyMode) {
  struct Case {
    std::string file;  // "" : no file
    SafetyMode mode;
  };
  const std::vector<Case> cases = {
      {"", SafetyMode::Paper},
      {"[safety]\nmode = live\n", SafetyMode::Paper},
      {"[safety]\nmode = \"live\"\n", SafetyMode::Live},
      {"[safety]\r\nmode = \"  LIVE \"\r\n", SafetyMode::Live},
      {"[safety]\nmode = live\nmode = \"live\"\n", SafetyMode::Paper},
      {"[Safety]\nmode = \"live\"\n", SafetyMode::Paper},
      {"[safety.extra]\nmode = \"live\"\n", SafetyMode::Paper},
      {"[[safety]]\nmode = \"live\"\n", SafetyMode::Paper},
      {"mode = \"live\"\n[safety]\n", SafetyMode::Paper},
      {"[ safety ]\nmode = \"live\"\n", SafetyMode::Live},
      {"[safety] # c\nmode = \"live\"\n", SafetyMode::Paper},
      {"[safety]\n# mode = \"live\"\nmode = \"testnet\" # later\n", SafetyMode::Testnet},
      {"[safety]\nMode = \"live\"\n", SafetyMode::Paper},
      {"[safety]\nmode = \"live\n", SafetyMode::Live},  // one quote: the rest of the line
      {"[other]\n[safety]\nx = 1\n[more]\n[safety]\nmode = \"live\"\n", SafetyMode::Live},
      {"[safety]\nmode = \"live\"\xff\n", SafetyMode::Paper},  // not UTF-8
      {"[safety]\nmode = \"papr\"\n", SafetyMode::Paper},
  };
  for (const Case& c : cases) {
    // Removed first so that a row with an empty string really has no file, rather than the
    // previous row's text.
    fs::remove(config_.config_dir / "weights.toml");
    if (!c.file.empty()) weights(c.file);
    EXPECT_EQ(read_safety_mode(config_), c.mode) << c.file;
  }
  // read_safety_setting returns the raw text between the first two quotes: "a"b" gives a, and " x
  // " keeps its spaces. Trimming and case folding happen only in read_safety_mode.
  weights("[safety]\nmode = \"a\"b\"\n");
  EXPECT_EQ(read_safety_setting(config_.config_dir, "mode"), "a");
  weights("[safety]\nmode =  \" x \"\n");
  EXPECT_EQ(read_safety_setting(config_.config_dir, "mode"), " x ");
  // The venue name is matched without case, and a name that is not a known venue, such as okx,
  // gives Bitunix rather than an error.
  weights("[safety]\nexecution_venue = \"BLOFIN\"\n");
  EXPECT_EQ(read_execution_venue(config_), TradingVenue::Blofin);
  weights("[safety]\nexecution_venue = \"okx\"\n");
  EXPECT_EQ(read_execution_venue(config_), TradingVenue::Bitunix);
}

// The opt-in is the armed flag or QEL_TRADING_MODE in the environment returned by the config's
// function; the same variable in .env is ignored. The value is trimmed and compared without case,
// so " Live " counts and "lives" does not.
TEST_F(Gate, RuntimeOptInComesFromTheFlagOrTheProcessEnvironmentOnly) {
  EXPECT_FALSE(has_runtime_opt_in(config_));
  dotenv("QEL_TRADING_MODE=live\n");
  EXPECT_FALSE(has_runtime_opt_in(config_));
  environment_ = {{"QEL_TRADING_MODE", " Live "}};
  EXPECT_TRUE(has_runtime_opt_in(config_));
  environment_ = {{"QEL_TRADING_MODE", "lives"}};
  EXPECT_FALSE(has_runtime_opt_in(config_));
  config_.armed->store(true);
  EXPECT_TRUE(has_runtime_opt_in(config_));
}

// Paper refuses even with the flag and keys, and live needs both the opt-in and the venue's live
// keys. Testnet needs no opt-in, only the Blofin demo keys, and Bitunix in testnet is refused
// outright. A missing-keys refusal names both variables in order.
TEST_F(Gate, TargetsAndRefusals) {
  struct Case {
    std::string mode, venue;
    bool armed;
    std::string env;
    std::string want;  // "live", "demo", "bitunix", or the refusal text
  };
  const std::string paper = "Safety mode is \"paper\", so nothing is sent to any venue.";
  const std::string no_opt_in = "Safety mode is live but this process has no runtime opt-in. Execution needs both.";
  const std::vector<Case> cases = {
      {"paper", "blofin", true, "BLOFIN_API_KEY=k\nBLOFIN_API_SECRET=s\n", paper},
      {"live", "bitunix", false, "BITUNIX_API_KEY=k\nBITUNIX_API_SECRET=s\n", no_opt_in},
      {"live", "bitunix", true, "BITUNIX_API_KEY=k\nBITUNIX_API_SECRET=s\n", "bitunix"},
      {"live", "bitunix", true, "", "Bitunix in live mode needs BITUNIX_API_KEY, BITUNIX_API_SECRET. Add them to the .env file."},
      {"live", "blofin", true, "BLOFIN_API_KEY=k\nBLOFIN_API_SECRET=s\n", "live"},
      {"testnet", "blofin", false, "BLOFIN_DEMO_API_KEY=k\nBLOFIN_DEMO_API_SECRET=s\n", "demo"},
      {"testnet", "blofin", false, "BLOFIN_API_KEY=k\nBLOFIN_API_SECRET=s\n",
       "Blofin in testnet mode needs BLOFIN_DEMO_API_KEY, BLOFIN_DEMO_API_SECRET. Add them to the .env file."},
      {"testnet", "bitunix", true, "BITUNIX_API_KEY=k\nBITUNIX_API_SECRET=s\n",
       "Bitunix has no testnet environment, so nothing can be sent."},
  };
  for (const Case& c : cases) {
    safety(c.mode, c.venue);
    dotenv(c.env);
    config_.armed->store(c.armed);
    auto t = resolve_execution_target(config_, read_execution_venue(config_));
    std::string got;
    if (t) {
      // A target is named by the base URL it carries; a URL that belongs to neither live_ nor
      // demo_ can only be the Bitunix host here.
      got = t->base_url == live_.base() ? "live" : t->base_url == demo_.base() ? "demo" : "bitunix";
      EXPECT_EQ(t->credentials.api_key, "k");
      EXPECT_EQ(t->credentials.passphrase, "");
    } else {
      // Every refusal in this table is the blocked kind of error, so blocked_if is dereferenced
      // without a check.
      got = t.error().blocked_if()->reason;
    }
    EXPECT_EQ(got, c.want) << c.mode << " " << c.venue;
  }
}

// An empty value in the process environment does not replace the .env value. A non-empty
// passphrase from the environment is taken and trimmed, so " pp " gives pp. The broker id comes
// from .env.
TEST_F(Gate, CredentialsAndReadTargets) {
  dotenv("BLOFIN_API_KEY=file-key\nBLOFIN_API_SECRET=file-secret\nBLOFIN_BROKER_ID=b1\n");
  environment_ = {{"BLOFIN_API_KEY", ""}, {"BLOFIN_API_PASSPHRASE", " pp "}};
  auto c = load_blofin_credentials(config_.env_dir, SafetyMode::Paper, environment_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->api_key, "file-key");  // an empty environment value does not win
  EXPECT_EQ(c->passphrase, "pp");
  EXPECT_EQ(c->broker_id, "b1");
  auto r = resolve_read_target(config_, TradingVenue::Blofin);  // paper reads the live account
  ASSERT_TRUE(r);
  EXPECT_EQ(r->base_url, live_.base());
  // With no keys, the error carries both the sentence and the list of missing names, in the order
  // they are asked for.
  dotenv("");
  auto missing = resolve_read_target(config_, TradingVenue::Blofin);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Blofin needs BLOFIN_API_KEY, BLOFIN_API_SECRET. Add them to the .env file.");
  EXPECT_EQ(missing.error().missing, (std::vector<std::string>{"BLOFIN_API_KEY", "BLOFIN_API_SECRET"}));
  std::vector<std::string> names;
  // required_env returns an empty string for an absent name and appends that name to the caller's
  // list.
  EXPECT_EQ(required_env(EnvMap{{"A", "1"}}, names, "B"), "");
  EXPECT_EQ(names, std::vector<std::string>{"B"});
}

}  // namespace
}  // namespace qel::execution::test
