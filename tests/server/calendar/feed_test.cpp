/*
 * Tests the economic calendar feed end to end, short of the network. It covers the fixed-position
 * date parser, parse_feed turning a reply into Event rows or a single failure sentence,
 * merge_events folding a fresh week into the held list, and the events.json cache. store_calendar
 * writes the cache through a ".tmp" file. Before writing, it moves an unreadable cache aside under
 * a name carrying the store time. load_calendar turns any unreadable or missing cache into an
 * empty Stored, while read_calendar reports why.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "server/calendar/calendar.h"
#include "server/history/log_capture.h"
#include "store/temp_dir.h"
#include "support/source_dir.h"

namespace qel::calendar {
namespace {

using store_test::read_file;
using store_test::TempDir;
using store_test::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Dates are read at fixed positions in a 25-byte "YYYY-MM-DDTHH:MM:SS±HH:MM" form, and the offset
// is subtracted. For example, 08:30 at -05:00 is 13:30 UTC, so 1,736,121,600,000 plus 48,600,000
// gives 1,736,170,200,000. Month must be 1 to 12 and day 1 to 31 without checking the month's
// length. Hour must be below 24, minute below 60, and second at most 60, with no lower bound. Each
// field may start with one sign.
TEST(FeedDate, TheDateRule) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"2025-01-06T08:30:00-05:00", 1'736'170'200'000},
      {"2025-02-30T00:00:00+00:00", 1'740'873'600'000},  // 30 February is 2 March
      {"2025-13-01T00:00:00+00:00", std::nullopt},
      {"2025-00-01T00:00:00+00:00", std::nullopt},
      {"2025-01-00T00:00:00+00:00", std::nullopt},
      {"2025-01-32T00:00:00+00:00", std::nullopt},
      {"2025-01-31T00:00:00+00:00", 1'738'281'600'000},
      {"2025-01-06 08:30:00-05:00", std::nullopt},  // a blank for the T
      {"2025-01-06T08:30:00Z", std::nullopt},
      {"2025-01-06T08:30:00", std::nullopt},
      {"2025-01-06T08:30:00-05:000", std::nullopt},  // 26 bytes
      {"2025-01-06T08:30:00*05:00", std::nullopt},   // the offset's sign
      {"2025/01-06T08:30:00-05:00", std::nullopt},
      {"2025-01/06T08:30:00-05:00", std::nullopt},
      {"2025-01-06T08x30y00-05z00", 1'736'170'200'000},  // the colons are not looked at
      {"2025-01-06T23:59:60+00:00", 1'736'207'999'000 + 1'000},  // a leap second
      {"2025-01-06T24:00:00+00:00", std::nullopt},
      {"2025-01-06T00:60:00+00:00", std::nullopt},
      {"2025-01-06T00:00:61+00:00", std::nullopt},
      {"2025-01-06T-1:00:00+00:00", 1'736'121'600'000 - 3'600'000},  // no lower bound on the hour
      {"2025-01-06T00:-5:-9+00:00", 1'736'121'600'000 - 309'000},
      {"2025-01-06T00:00:00+99:99", 1'736'121'600'000 - (99 * 3600 + 99 * 60) * 1000LL},  // the offset unbounded
      {"2025-01-06T00:00:00--5:00", 1'736'121'600'000 - 5 * 3'600'000},  // minus minus five hours
      {"2025-+1-06T00:00:00+00:00", 1'736'121'600'000},  // a sign in a field
      {"2025--1-06T00:00:00+00:00", std::nullopt},       // month -1
      {"2025-01-+6T00:00:00+00:00", 1'736'121'600'000},
      {"-999-01-01T00:00:00+00:00", -93'692'592'000'000},  // a signed three-digit year
      {"+999-01-01T00:00:00+00:00", -30'641'760'000'000},
      {"0000-01-01T00:00:00+00:00", -62'167'219'200'000},
      {"9999-12-31T23:59:59+00:00", 253'402'300'799'000},
      {"--99-01-01T00:00:00+00:00", std::nullopt},  // two signs
      {"+-99-01-01T00:00:00+00:00", std::nullopt},
      {"2025-0 -06T00:00:00+00:00", std::nullopt},
      {"2025-01-06T0+:00:00+00:00", std::nullopt},  // a sign that is not first
      {"2025-01-06T+ :00:00+00:00", std::nullopt},
      {"2025-01-06T-:00:00+00:00 ", std::nullopt},
      {"2025-01-06T08:30:00-0+:00", std::nullopt},
      {"2025-01-06T08:30:00-05:+0", 1'736'170'200'000},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_feed_date(c.text), c.ms) << c.text;
}

// The fixture as parse_feed reads it: the row without an offset is dropped.
std::vector<Event> fixture_events() {
  // Listed in the feed's own order, not by time: parse_feed does not sort, so the third row is
  // earlier than the second.
  return {
      {1'736'139'600'000, "Bank Holiday", "JPY", "Holiday", "", ""},
      {1'736'262'000'000, "ISM Services PMI", "USD", "High", "53.5", "52.1"},
      {1'736'146'800'000, "German Prelim CPI m/m", "EUR", "Medium", "0.4%", "-0.2%"},
      {1'736'380'200'000, "Tankan Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 Ausblick", "JPY", "Low", "", ""},
  };
}

TEST(ParseFeed, TheFixture) {
  const std::string text = read_file(test::source_path("tests/server/calendar/fixtures/thisweek.json"));
  ASSERT_FALSE(text.empty());
  auto events = parse_feed(text);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(*events, fixture_events());
  // Whitespace around an empty array is accepted, and the result is an empty list rather than a
  // failure.
  auto empty = parse_feed(" [] \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A single bad row fails the whole reply. The sentence wraps the JSON reader's description,
// including line and column, in parentheses, and leaves out any path into the document.
TEST(ParseFeed, OneFaultFailsTheWholeReply) {
  const std::string row = R"("title":"T","country":"USD","date":"2025-01-06T08:30:00-05:00")";
  struct Case {
    std::string text;
    const char* inside;  // the reader's description, inside the braces
  };
  const Case cases[] = {
      {"[{" + row + R"(}])", "missing field `impact` at line 1 column"},
      {"[{" + row + R"(,"impact":"High","forecast":null}])", "invalid type: null, expected a string at line 1 column"},
      {"[{" + row + R"(,"impact":"High","impact":"Low"}])", "duplicate field `impact` at line 1 column"},
      {"[{" + row + R"(,"impact":3}])", "invalid type: integer `3`, expected a string at line 1 column"},
      {R"({"events":[]})", "expected a sequence at line 1 column"},
      {R"([7])", "expected struct Row at line 1 column"},
      {"[{" + row + R"(,"impact":"High"}] x)", "at line 1 column"},
      {"[{" + row + ",\n\"impact\":\"High\"", "at line 2 column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_feed(c.text);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("The calendar feed changed shape and could not be read ("));
    EXPECT_THAT(r.error(), HasSubstr(c.inside));
    EXPECT_THAT(r.error(), ::testing::EndsWith(")."));
    EXPECT_THAT(r.error(), Not(HasSubstr("[0]")));  // no path in the braces
  }
}

TEST(Merge, WindowsHeldWeeksAndDuplicates) {
  // Builds an event with fixed impact and blank forecast and previous, so cases differ only in
  // time, title and country.
  auto ev = [](std::int64_t at, const char* title, const char* country = "USD") {
    return Event{at, title, country, "High", "", ""};
  };
  struct Case {
    const char* name;
    std::vector<Event> held, fresh, merged;
  };
  // The fresh list's earliest and latest times bound a window, edges included. Held events inside
  // it are replaced, and held events outside it stay. In the second case the window is 10 to 20,
  // so the held 10, 15 and 20 go and 1 and 21 stay. The result is then sorted by time and title
  // bytes, and adjacent entries with equal time, title and country are reduced to the first one.
  const Case cases[] = {
      {"an empty fresh list keeps the held list as it is", {ev(5, "b"), ev(1, "a")}, {}, {ev(5, "b"), ev(1, "a")}},
      {"held weeks outside the window stay; the window's edges belong to it",
       {ev(1, "old"), ev(10, "edge lo"), ev(15, "dropped"), ev(20, "edge hi"), ev(21, "later")},
       {ev(20, "x"), ev(10, "y")},
       {ev(1, "old"), ev(10, "y"), ev(20, "x"), ev(21, "later")}},
      {"by time, then by the title's bytes (a prefix first, upper case before lower, ASCII before UTF-8)",
       {},
       {ev(3, "b"), ev(3, "\xC3\x84"), ev(3, "B"), ev(3, "ba"), ev(1, "z")},
       {ev(1, "z"), ev(3, "B"), ev(3, "b"), ev(3, "ba"), ev(3, "\xC3\x84")}},
      {"the same release twice is stored once",
       {},
       {ev(3, "a", "USD"), ev(3, "a", "USD")},
       {ev(3, "a", "USD")}},
      {"only adjacent triples collapse; the sort is stable",
       {},
       {ev(3, "a", "USD"), ev(3, "a", "EUR"), ev(3, "a", "USD")},
       {ev(3, "a", "USD"), ev(3, "a", "EUR"), ev(3, "a", "USD")}},
      {"the first of a run is kept",
       {},
       {Event{3, "a", "USD", "High", "1", ""}, Event{3, "a", "USD", "Low", "2", ""}},
       {Event{3, "a", "USD", "High", "1", ""}}},
      {"a held duplicate inside the window is replaced", {ev(3, "a")}, {Event{3, "a", "USD", "Low", "", ""}},
       {Event{3, "a", "USD", "Low", "", ""}}},
  };
  // Country takes no part in the sort, so the USD, EUR, USD run keeps its input order and no two
  // USD rows end up adjacent.
  for (const Case& c : cases) EXPECT_EQ(merge_events(c.held, c.fresh), c.merged) << c.name;
}

class CacheFile : public ::testing::Test {
 protected:
  // The cache lives at <data dir>/calendar/events.json, checked in the first test.
  std::filesystem::path path() const { return calendar_path(dir_.path()); }
  TempDir dir_;
};

TEST_F(CacheFile, WrittenIndentedInKeyOrder) {
  EXPECT_EQ(path(), dir_.path() / "calendar" / "events.json");
  // The folder is created by the first store; a failed first fetch records its sentence.
  ASSERT_TRUE(store_calendar(path(), unexpected(std::string("The feed said no.")), 1'000));
  EXPECT_EQ(read_file(path()), "{\n  \"fetched_at_ms\": 0,\n  \"last_error\": \"The feed said no.\",\n  \"events\": []\n}");
  ASSERT_TRUE(store_calendar(path(), FetchOutcome(fixture_events()), 2'000));
  const std::string text = read_file(path());
  // Keys are written in a fixed order with two-space indentation, and events come out sorted by
  // time.
  EXPECT_THAT(text, StartsWith("{\n  \"fetched_at_ms\": 2000,\n  \"last_error\": null,\n  \"events\": [\n    {\n"
                               "      \"at_ms\": 1736139600000,\n      \"title\": \"Bank Holiday\",\n"
                               "      \"country\": \"JPY\",\n      \"impact\": \"Holiday\",\n"
                               "      \"forecast\": \"\",\n      \"previous\": \"\"\n    },\n    {\n"));
  EXPECT_THAT(text, HasSubstr("\"title\": \"Tankan Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 Ausblick\""));  // UTF-8 kept
  EXPECT_THAT(text, HasSubstr("\"German Prelim CPI m/m\""));
  EXPECT_THAT(text, ::testing::EndsWith("\n  ]\n}"));
  // The write goes to a ".tmp" file that is renamed over the cache, so no temporary file remains
  // after success.
  EXPECT_FALSE(std::filesystem::exists(path().string() + ".tmp"));
  const Stored back = load_calendar(path());
  EXPECT_EQ(back.fetched_at_ms, 2'000);
  EXPECT_EQ(back.last_error, std::nullopt);
  ASSERT_EQ(back.events.size(), 4u);
  EXPECT_EQ(back.events[1].title, "German Prelim CPI m/m");  // sorted by time
}

// A failed fetch keeps the held time and events and only sets last_error. An empty fresh list
// updates the time and clears the error, but keeps the events, because an empty list opens no
// window for merge_events to replace.
TEST_F(CacheFile, AFailedFetchChangesOnlyLastErrorAndAnEmptyOneOnlyTheTime) {
  ASSERT_TRUE(store_calendar(path(), FetchOutcome(fixture_events()), 2'000));
  const Stored fetched = load_calendar(path());
  ASSERT_TRUE(store_calendar(path(), unexpected(std::string("down")), 3'000));
  Stored failed = load_calendar(path());
  EXPECT_EQ(failed.last_error, "down");
  failed.last_error.reset();
  EXPECT_EQ(failed, fetched);
  ASSERT_TRUE(store_calendar(path(), FetchOutcome(std::vector<Event>{}), 4'000));
  Stored empty = load_calendar(path());
  EXPECT_EQ(empty.fetched_at_ms, 4'000);
  EXPECT_EQ(empty.last_error, std::nullopt);
  EXPECT_EQ(empty.events, fetched.events);
}

// Every shown failure makes load_calendar return an empty Stored. The readable rows must all carry
// fetched_at_ms 7, and a float time or a null forecast counts as unreadable.
TEST_F(CacheFile, LoadRule) {
  const std::string event = R"({"at_ms":5,"title":"t","country":"c","impact":"i"})";
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"last_error absent, forecast and previous absent", R"({"fetched_at_ms":7,"events":[)" + event + "]}", true},
      {"last_error null", R"({"fetched_at_ms":7,"last_error":null,"events":[]})", true},
      {"unknown keys ignored", R"({"fetched_at_ms":7,"x":[1],"events":[]})" "\n ", true},
      {"fetched_at_ms missing", R"({"events":[]})", false},
      {"an event without a title", R"({"fetched_at_ms":7,"events":[)" + event + R"(,{"at_ms":5,"country":"c","impact":"i"}]})", false},
      {"a null forecast", R"({"fetched_at_ms":7,"events":[{"at_ms":5,"title":"t","country":"c","impact":"i","forecast":null}]})", false},
      {"a float time", R"({"fetched_at_ms":7.5,"events":[]})", false},
      {"trailing text", R"({"fetched_at_ms":7,"events":[]} x)", false},
      {"not JSON", "garbage", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), c.text);
    const Stored s = load_calendar(path());
    EXPECT_EQ(read_calendar(path()).has_value(), c.readable);
    if (c.readable) {
      EXPECT_EQ(s.fetched_at_ms, 7);
    } else {
      EXPECT_EQ(s, Stored{});
    }
  }
  std::filesystem::remove(path());
  EXPECT_EQ(load_calendar(path()), Stored{});
  ASSERT_FALSE(read_calendar(path()));
  // read_calendar marks a missing file separately from a damaged one, and load_calendar treats
  // both the same way.
  EXPECT_TRUE(read_calendar(path()).error().missing);
}

TEST_F(CacheFile, ADamagedCacheIsKeptAsideByteForByte) {
  history::testing::LogCapture logs;
  // The JSON is cut off mid-event, so the cache cannot be read and the held week inside it cannot
  // be merged.
  const std::string damaged = "{\"fetched_at_ms\":7,\"events\":[{\"at_ms\":1,\"title\":\"held week\"";  // cut off
  write_file(path(), damaged);
  ASSERT_TRUE(store_calendar(path(), FetchOutcome(fixture_events()), 1'767'225'600'000));
  // The aside name is the cache name plus ".unreadable-" and the store call's time in
  // milliseconds.
  const auto aside = dir_.path() / "calendar" / "events.json.unreadable-1767225600000";
  EXPECT_EQ(read_file(aside), damaged);
  EXPECT_EQ(load_calendar(path()).events.size(), 4u);
  EXPECT_EQ(logs.count("the economic calendar cache could not be read"), 1);
  EXPECT_THAT(logs.text(), HasSubstr("path=" + aside.string()));
  EXPECT_THAT(logs.text(), HasSubstr("why="));
  // A readable cache is not moved again.
  ASSERT_TRUE(store_calendar(path(), unexpected(std::string("down")), 1'767'225'700'000));
  EXPECT_EQ(logs.count("the economic calendar cache could not be read"), 1);
  // The folder now holds only the new cache and the one file set aside, so the second store
  // neither moved anything nor left a temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path().parent_path()), {}), 2);
}

TEST_F(CacheFile, WhenTheDamagedCacheCannotBeMovedNothingIsStored) {
  // A folder that cannot be renamed over: the aside name is taken by a folder that is not empty.
  write_file(path(), "damaged");
  const auto aside = dir_.path() / "calendar" / "events.json.unreadable-5";
  write_file(aside / "keep", "x");
  // The move aside must succeed before anything is written, so the failure leaves the damaged
  // cache untouched and the error starts with "replacing".
  auto r = store_calendar(path(), FetchOutcome(fixture_events()), 5);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("replacing " + path().string() + ": "));
  EXPECT_EQ(read_file(path()), "damaged");
}

TEST_F(CacheFile, AFailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(store_calendar(path(), FetchOutcome(fixture_events()), 2'000));
  const std::string before = read_file(path());
  // A folder where the temporary file goes (tests run as root, so permissions stop nothing).
  std::filesystem::create_directories(path().string() + ".tmp");
  auto r = store_calendar(path(), unexpected(std::string("down")), 3'000);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("writing " + path().string() + ".tmp: "));
  EXPECT_EQ(read_file(path()), before);
  // A file where the folder goes.
  TempDir other;
  write_file(other / "calendar", "a file");
  // A file where the calendar folder should go makes folder creation fail, and the error names
  // that folder.
  r = store_calendar(calendar_path(other.path()), FetchOutcome(fixture_events()), 3'000);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("creating " + (other / "calendar").string() + ": "));
}

}  // namespace
}  // namespace qel::calendar
