/*
 * Tests the logging layer. LogFilter::parse turns a directive string into per-target level rules,
 * and settings_from turns that string and a no-colour value into LogSettings. install_logging
 * sends events to a given sink. The output tests install an ostream sink over a string stream,
 * emit events with named fields, and match the single formatted line. TearDown installs
 * default-filter, no-colour settings with a null sink, so each test starts from the same state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "server/log/log.h"

namespace qel::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// One row: the filter variable (nullopt when absent), an event's level and target, and whether the
// filter lets that event through.
struct FilterCase {
  std::optional<std::string_view> value;
  Level level;
  std::string_view target;
  bool enabled;
};

TEST(LogFilter, DirectivesByTargetAndLevel) {
  const FilterCase cases[] = {
      // No variable: INFO and above everywhere, DEBUG nowhere.
      {std::nullopt, Level::Info, "qel_server", true},
      {std::nullopt, Level::Error, "qel_server::upstream", true},
      {std::nullopt, Level::Debug, "qel_server::upstream", false},
      // A bare level applies to every target; names are case-insensitive.
      {"debug", Level::Debug, "qel_server", true},
      {"WARN", Level::Info, "qel_server", false},
      {"warn", Level::Warn, "qel_server", true},
      {"off", Level::Error, "qel_server", false},
      // A target covers its "::" children but not a longer name that merely starts alike.
      {"qel_server=debug", Level::Debug, "qel_server", true},
      {"qel_server=debug", Level::Debug, "qel_server::upstream", true},
      {"qel_server=debug", Level::Debug, "qel_serverx", false},
      {"qel_server=debug", Level::Info, "other", true},
      // The most specific entry wins, in whichever order the entries come.
      {"qel_server::upstream=debug,qel_server=error", Level::Debug, "qel_server::upstream", true},
      {"qel_server::upstream=debug,qel_server=error", Level::Info, "qel_server", false},
      {"qel_server=error,qel_server::upstream=trace", Level::Trace, "qel_server::upstream::x", true},
      {"warn,qel_server=debug", Level::Info, "other", false},
      {" info , qel_server = debug ", Level::Debug, "qel_server", true},
      // Anything unparsable falls back to "info" for everything.
      {"", Level::Debug, "qel_server", false},
      {"", Level::Info, "qel_server", true},
      {"loud", Level::Info, "qel_server", true},
      {"qel_server=loud", Level::Debug, "qel_server", false},
      {"debug,qel_server=", Level::Debug, "qel_server", false},
      {"=debug", Level::Debug, "qel_server", false},
      {"debug,a b=trace", Level::Debug, "other", false},
  };
  for (const auto& c : cases) {
    // The trace labels any failure with the value, level and target, so one failing row is easy to
    // find among the others.
    SCOPED_TRACE(std::string(c.value.value_or("<absent>")) + " " +
                 std::string(level_name(c.level)) + " " + std::string(c.target));
    // Each row parses its own filter, so no row depends on another.
    EXPECT_EQ(LogFilter::parse(c.value).enabled(c.level, c.target), c.enabled);
  }
}

// The second argument is the no-colour value: colour goes off only when it is present and not
// empty, whatever it says, so "no" also disables it.
TEST(LogSettings, NoColorOnlyWhenNotEmpty) {
  EXPECT_TRUE(settings_from(std::nullopt, std::nullopt).colour);
  EXPECT_TRUE(settings_from(std::nullopt, "").colour);
  EXPECT_FALSE(settings_from(std::nullopt, "1").colour);
  EXPECT_FALSE(settings_from(std::nullopt, "no").colour);
}

// A value type that counts how often it is formatted.
struct Counted {
  // Points at a counter the test owns and reads after logging.
  int* formatted;
};
// Field formatting calls this overload for Counted, and each call bumps the counter, which shows
// whether a field was formatted.
void append_value(std::string& out, const Counted& c) {
  ++*c.formatted;
  out += "counted";
}

class LogOutput : public ::testing::Test {
 protected:
  void install(std::optional<std::string_view> filter, bool colour) {
    // Colour off is requested by passing "1" as the no-colour value.
    LogSettings s = settings_from(filter, colour ? std::nullopt : std::optional("1"));
    install_logging(s, std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  void TearDown() override { install_logging(settings_from(std::nullopt, "1"), nullptr); }
  std::ostringstream out_;
};

TEST_F(LogOutput, OneLineWithTimeLevelMessageAndFieldsInOrder) {
  install(std::nullopt, false);
  info("qel-server listening (loopback only)", field("addr", std::string("127.0.0.1:0")),
       field("config_dir", std::filesystem::path("my config")), field("ms", std::uint64_t{2000}),
       field("ok", true));
  // Expected line: UTC time with microseconds and a trailing Z, two spaces, the level, the
  // message, then key=value fields in call order, with the path written unquoted.
  EXPECT_THAT(out_.str(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                           "qel-server listening \\(loopback only\\) addr=127\\.0\\.0\\.1:0 "
                           "config_dir=my config ms=2000 ok=true\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("qel_server ")));  // the target is not written
}

TEST_F(LogOutput, LineBreaksInTextAreEscapedSoAnEventStaysOneLine) {
  install(std::nullopt, false);
  // "{}" in the message and "{0}" in the field must come out literally, not as format
  // placeholders.
  error("bad\nthing {}", field("e", std::string_view("a\r\nb\x01{0}")));
  const std::string s = out_.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  EXPECT_THAT(s, HasSubstr("ERROR bad\\nthing {} e=a\\r\\nb\\u{1}{0}\n"));
}

TEST_F(LogOutput, DebugIsOffByDefaultAndFieldsOfDisabledEventsAreNotFormatted) {
  install(std::nullopt, false);
  int formatted = 0;
  // Debug is off under the default filter, so this field's Counted is never formatted and the
  // counter stays 0.
  event(Level::Debug, "qel_server::upstream", "token refresh unreachable; will retry",
        field("x", Counted{&formatted}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(formatted, 0);
  warn("slow request", field("x", Counted{&formatted}));
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(out_.str(), HasSubstr(" WARN slow request x=counted\n"));
}

TEST_F(LogOutput, TargetDirectiveEnablesDebugForThatTargetOnly) {
  // The directive enables debug only for that target; other targets stay at the default info
  // level.
  install("qel_server::upstream=debug", false);
  event(Level::Debug, "qel_server::upstream", "token refresh unreachable; will retry");
  event(Level::Debug, "qel_server", "not this one");
  EXPECT_THAT(out_.str(), HasSubstr("DEBUG token refresh unreachable; will retry\n"));
  EXPECT_THAT(out_.str(), Not(HasSubstr("not this one")));
}

TEST_F(LogOutput, ColourCodesFollowTheSetting) {
  install(std::nullopt, true);
  info("coloured", field("k", 1));
  // "\x1b[" starts an ANSI colour sequence.
  EXPECT_THAT(out_.str(), HasSubstr("\x1b["));
  // Clearing the buffer keeps the coloured line from the first install out of the plain check.
  out_.str("");
  install(std::nullopt, false);
  info("plain", field("k", 1));
  EXPECT_THAT(out_.str(), Not(HasSubstr("\x1b")));
}

}  // namespace
}  // namespace qel::log
