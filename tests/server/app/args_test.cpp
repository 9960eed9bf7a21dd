/*
 * Tests parse_server_args, which reads the server's command line from left to right into a
 * ServerArgs seeded by the caller's defaults. It ends with one of three outcomes: Run with the
 * values, Usage when help is asked, or Refused with a message. The cases pin the exact refusal
 * wording, the usage text, how values are taken, and which of help and a refusal wins depending on
 * their order.
 */
#include <gtest/gtest.h>

#include "server/app/args.h"

namespace qel::app {
namespace {

using Kind = ArgsOutcome::Kind;

TEST(ServerArgs, UsageIsTwoLinesWithTheExactSpacing) {
  const std::string usage(usage_text());
  // The first line's two halves are joined by exactly 22 spaces, and --fill-from is accepted as an
  // argument yet kept out of the usage.
  EXPECT_EQ(usage,
            "qel-server [--port N] [--config-dir DIR] [--ui-dir DIR]" + std::string(22, ' ') +
                "[--data-dir DIR] [--footprint FILE] [--upstream URL]\n"
                "qel-server --data-dir DIR --rebuild-sentiment [--out DIR] [--check N] [--from YYYY-MM-DD]\n");
  EXPECT_EQ(usage.find("--fill-from"), std::string::npos);
}

TEST(ServerArgs, Refusals) {
  struct Case {
    std::vector<std::string> argv;
    const char* message;
  };
  // A port must be plain digits from 0 to 65535 with an optional leading '+'. A '-' sign, a
  // leading space, trailing letters, an empty or missing value and an overflowing one all get the
  // same refusal.
  const Case cases[] = {
      {{"--port", "65536"}, "--port needs a number"},
      {{"--port", "-1"}, "--port needs a number"},
      {{"--port", ""}, "--port needs a number"},
      {{"--port"}, "--port needs a number"},
      {{"--port", "+"}, "--port needs a number"},
      {{"--port", "80a"}, "--port needs a number"},
      {{"--port", " 80"}, "--port needs a number"},
      {{"--port", "99999999999999999999999"}, "--port needs a number"},
      {{"--config-dir"}, "--config-dir needs a value"},
      {{"--ui-dir"}, "--ui-dir needs a value"},
      {{"--data-dir"}, "--data-dir needs a value"},
      {{"--footprint"}, "--footprint needs a value"},
      {{"--upstream"}, "--upstream needs a URL"},
      {{"--fill-from"}, "--fill-from needs a URL"},
      {{"--out"}, "--out needs a directory"},
      {{"--from"}, "--from needs a day, YYYY-MM-DD"},
      {{"--check"}, "--check needs a number of buckets"},
      {{"--check", "1e3"}, "--check needs a number of buckets"},
      {{"--check", "18446744073709551616"}, "--check needs a number of buckets"},
      {{"--window"}, "--window is gone: a rule-3 record carries the 24-hour and the 7-day readings together"},
      {{"--window", "--help"}, "--window is gone: a rule-3 record carries the 24-hour and the 7-day readings together"},
      {{"--rebuild-sentiment"}, "--rebuild-sentiment needs the engine build"},
      {{"--rebuild-sentiment", "--out", "x", "--check", "3"}, "--rebuild-sentiment needs the engine build"},
      {{"--rebuild-sentiment", "--bogus"}, "unknown argument \"--bogus\""},
      {{"--bogus", "--help"}, "unknown argument \"--bogus\""},
      {{"--port=8080"}, "unknown argument \"--port=8080\""},
      {{"--PORT", "1"}, "unknown argument \"--PORT\""},
      {{"-x\t\"y\""}, "unknown argument \"-x\\t\\\"y\\\"\""},
      {{"8080"}, "unknown argument \"8080\""},
      {{"--upstream", "\xFF"}, "argument \"\\xff\" is not valid Unicode"},
      {{"\xC3("}, "argument \"\\xc3(\" is not valid Unicode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // --rebuild-sentiment is refused for the engine build only after the rest parses, so a later
    // unknown argument is reported instead. Unknown and non-Unicode arguments are quoted with \t,
    // \" and \xNN escapes, and the Unicode check covers option values too.
    const ArgsOutcome out = parse_server_args(c.argv, ServerArgs{});
    EXPECT_EQ(out.kind, Kind::Refused);
    EXPECT_EQ(out.refusal, c.message);
  }
}

TEST(ServerArgs, ValuesAreTakenAsGivenAndLaterOnesWin) {
  ServerArgs defaults;
  defaults.upstream = "http://env";
  // A value is whatever follows its flag, even one that looks like a flag or has spaces. A
  // repeated flag keeps its last value, and the text after --from is not checked as a day here.
  // The upstream from the defaults survives because no --upstream is given.
  const ArgsOutcome out = parse_server_args(
      {"--port", "+8080", "--config-dir", "--port", "--ui-dir", " u ", "--data-dir", "d1", "--data-dir",
       "d2", "--footprint", "-f", "--fill-from", "http://fill/", "--out", "o", "--check", "+007",
       "--from", "not a day"},
      defaults);
  ASSERT_EQ(out.kind, Kind::Run) << out.refusal;
  EXPECT_EQ(out.args.port, 8080);
  EXPECT_EQ(out.args.config_dir, "--port");
  EXPECT_EQ(out.args.ui_dir, " u ");
  EXPECT_EQ(out.args.data_dir, "d2");
  EXPECT_EQ(out.args.footprint, "-f");
  EXPECT_EQ(out.args.upstream, "http://env");
  EXPECT_EQ(out.args.fill_from, "http://fill/");

  // An empty argv keeps the built-in defaults, with no upstream.
  const ArgsOutcome defaults_only = parse_server_args({}, ServerArgs{});
  ASSERT_EQ(defaults_only.kind, Kind::Run);
  EXPECT_EQ(defaults_only.args.port, 8787);
  EXPECT_EQ(defaults_only.args.config_dir, "config");
  EXPECT_EQ(defaults_only.args.ui_dir, "ui/dist");
  EXPECT_EQ(defaults_only.args.footprint, "ui/public/data/footprint.json");
  EXPECT_FALSE(defaults_only.args.upstream);

  // Leading zeros are allowed, so "00080" gives port 80, and both ends of the range are accepted.
  for (const char* port : {"0", "65535", "00080"}) {
    const ArgsOutcome p = parse_server_args({"--port", port}, ServerArgs{});
    ASSERT_EQ(p.kind, Kind::Run) << port;
    EXPECT_EQ(p.args.port, std::stoi(port));
  }
}

TEST(ServerArgs, HelpEndsReadingAtOnce) {
  // Help stops reading where it stands, so a bad argument after it is never seen. In the refusals,
  // "--bogus --help" is refused because the bad argument comes first.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"-h"}, {"--help", "--bogus"}, {"--port", "1", "--help", "--window"},
        {"--rebuild-sentiment", "--help"}}) {
    EXPECT_EQ(parse_server_args(argv, ServerArgs{}).kind, Kind::Usage);
  }
}

}  // namespace
}  // namespace qel::app
