/*
 * Tests read_recorder_status, which reads the recorder's status file and adds a verdict. The age
 * comes from published_at_nanos against a clock passed in; the status is live only under 15 s, and
 * otherwise an explanation is added. A missing or unreadable file becomes a fixed state object,
 * and a value that is not an object passes through unchanged. The provider catalogue from
 * data_sources_json is checked as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "json/writer.h"
#include "server/sources/recorder.h"
#include "store/temp_dir.h"

namespace qel::sources {
namespace {

using store_test::TempDir;
using store_test::write_file;
using ::testing::HasSubstr;

// A fixed clock keeps every age exact; each stamp is built relative to it.
constexpr std::int64_t kNowNs = 1'767'225'600'123'456'789;  // the test clock

// A status file as the recorder writes it, published `age_ns` before the test clock.
std::string stamped(std::int64_t age_ns) {
  // The stamp is kNowNs minus age_ns, so a negative age puts the publish time ahead of the clock.
  return R"({"schema_version":1,"streams":[{"venue":"binance-usdm","frames":42}],"published_at_nanos":)" +
         std::to_string(kNowNs - age_ns) + "}";
}

TEST(RecorderStatus, JudgedByThePublishTime) {
  struct Case {
    const char* name;
    std::string file;
    Json age_ms;
    bool live;
    const char* explanation;  // empty: no explanation member
  };
  // Ages truncate to whole milliseconds. 14,999,999,999 ns gives 14,999 ms and is live; 15,000 ms
  // is not, so the limit is exclusive. 90.7 s is reported as 90s. −500,000 ns truncates to 0 ms
  // and is live, but −1,000,000 ns gives −1 ms and is not. Stamps that are floats, text, outside
  // i64 or absent give a null age. INT64_MIN would overflow the subtraction, so the age saturates
  // at INT64_MAX ns, which is 9,223,372,036,854 ms.
  const Case cases[] = {
      {"fresh", stamped(1'000'000), 1, true, ""},
      {"just under the limit", stamped(14'999'999'999), 14'999, true, ""},
      {"at the limit", stamped(15'000'000'000), 15'000, false,
       "The recorder last published its status 15s ago, which is past the 15s limit. The counters shown are its final "
       "state and are not live."},
      {"90.7 s", stamped(90'700'000'000), 90'700, false, "its status 90s ago"},
      {"published now", stamped(0), 0, true, ""},
      {"half a millisecond ahead", stamped(-500'000), 0, true, ""},  // truncates toward zero
      {"a millisecond ahead", stamped(-1'000'000), -1, false, "its status 0s ago"},
      {"a float stamp", R"({"published_at_nanos":1.7e18})", nullptr, false,
       "The status file carries no publish timestamp, so it cannot be judged current."},
      {"a text stamp", R"({"published_at_nanos":"1767225600000000000"})", nullptr, false, "no publish timestamp"},
      {"beyond i64", R"({"published_at_nanos":18446744073709551615})", nullptr, false, "no publish timestamp"},
      {"no stamp", R"({})", nullptr, false, "no publish timestamp"},
      {"the oldest stamp saturates", R"({"published_at_nanos":-9223372036854775808})", 9'223'372'036'854, false,
       "its status 9223372036s ago"},
  };
  TempDir dir;
  const auto path = recorder_status_path(dir.path());
  EXPECT_EQ(path, dir.path() / "status.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    const Json s = read_recorder_status(path, kNowNs);
    // Every verdict echoes the path it read.
    EXPECT_EQ(s["status_file"], path.string());
    EXPECT_EQ(s["age_ms"], c.age_ms);
    EXPECT_EQ(s["stale_after_ms"], 15'000);
    EXPECT_EQ(s["live"], c.live);
    EXPECT_EQ(s["recorder"], c.live ? "running" : "stale");
    // An empty expected explanation means the member must be absent altogether.
    if (*c.explanation) {
      EXPECT_THAT(s["explanation"].get<std::string>(), HasSubstr(c.explanation));
    } else {
      EXPECT_FALSE(s.contains("explanation"));
    }
  }
}

TEST(RecorderStatus, TheRecordersOwnMembersKeepTheirPlace) {
  TempDir dir;
  const auto path = dir / "status.json";
  write_file(path, R"({"live":true,"schema_version":1,"recorder":"mine","streams":[1,2],"published_at_nanos":)" +
                       std::to_string(kNowNs - 20'000'000'000) + "}");
  const Json s = read_recorder_status(path, kNowNs);
  // Members the file already has, such as live and recorder, are overwritten in place.
  // status_file, age_ms, stale_after_ms and explanation follow the file's own members in that
  // order; the exact text pins it.
  EXPECT_EQ(to_json_text(s),
            R"({"live":false,"schema_version":1,"recorder":"stale","streams":[1,2],"published_at_nanos":)" +
                std::to_string(kNowNs - 20'000'000'000) + R"(,"status_file":")" + path.string() +
                R"(","age_ms":20000,"stale_after_ms":15000,"explanation":"The recorder last published its status )"
                R"(20s ago, which is past the 15s limit. The counters shown are its final state and are not live."})");
}

TEST(RecorderStatus, FilesThatGiveNothingBecomeAState) {
  TempDir dir;
  const auto path = dir / "status.json";
  const std::string not_json =
      "The recorder's status file is not valid JSON. The recorder may be part way through writing it, or the file "
      "may be damaged.";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    const char* state;
    std::string explanation;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "not_started",
       "The recorder has not run against this data directory yet. To start it, run cargo run --release -p "
       "qel-recorder -- --data-dir data in a terminal."},
      {"half-written", std::string(R"({"schema_version":1,"streams":[{"ven)"), "unreadable", not_json},
      {"empty", std::string(), "unreadable", not_json},
      {"not UTF-8", std::string("{\"a\":\"\xff\"}"), "unreadable",
       "The recorder's status file could not be read (stream did not contain valid UTF-8)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed before each case so the no-file case truly has none.
    std::filesystem::remove(path);
    if (c.file) write_file(path, *c.file);
    const Json s = read_recorder_status(path, kNowNs);
    // Every failure state has the same shape: schema version, recorder state, live false, the
    // path, an explanation and empty streams.
    EXPECT_EQ(to_json_text(s), R"({"schema_version":1,"recorder":")" + std::string(c.state) +
                                   R"(","live":false,"status_file":")" + path.string() + R"(","explanation":)" +
                                   to_json_text(Json(c.explanation)) + R"(,"streams":[]})");
  }
  // A folder in the file's place cannot be read as a file.
  std::filesystem::remove(path);
  // A directory at the file's path gives "unreadable", and the reason carries the system's error
  // text.
  std::filesystem::create_directories(path);
  const Json s = read_recorder_status(path, kNowNs);
  EXPECT_EQ(s["recorder"], "unreadable");
  EXPECT_THAT(s["explanation"].get<std::string>(), HasSubstr("The recorder's status file could not be read ("));
  // A missing folder on the way is "not started" too.
  EXPECT_EQ(read_recorder_status(dir / "nowhere" / "status.json", kNowNs)["recorder"], "not_started");
}

TEST(RecorderStatus, AJsonValueThatIsNotAnObjectPassesThrough) {
  TempDir dir;
  const auto path = dir / "status.json";
  for (const char* text : {"[1,{\"published_at_nanos\":5}]", "42", "\"text\"", "null"}) {
    write_file(path, text);
    // The output equals the input text exactly, so nothing is added, not even status_file, and a
    // stamp nested inside an array is ignored.
    EXPECT_EQ(to_json_text(read_recorder_status(path, kNowNs)), text);
  }
}

TEST(Catalogue, TheSevenRowsAndTheNote) {
  // The catalogue has two members with providers first. Each provider carries eleven keys in a
  // fixed order, and its verified field is always ten characters.
  const Json c = data_sources_json();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.begin().key(), "providers");
  const Json& rows = c["providers"];
  ASSERT_EQ(rows.size(), 7u);
  std::vector<std::string> ids, integrations;
  for (const Json& r : rows) {
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "provides", "does_not_provide", "cost", "auth",
                                             "integration", "venue", "note", "reference", "verified"));
    ids.push_back(r["id"]);
    integrations.push_back(r["integration"]);
    EXPECT_EQ(r["verified"].get<std::string>().size(), 10u);
  }
  EXPECT_THAT(ids, ::testing::ElementsAre("binance-usdm", "coinalyze", "coinglass", "bybit", "blofin", "coinbase", "kraken"));
  EXPECT_THAT(integrations,
              ::testing::ElementsAre("connector", "probed", "blocked", "probed", "connector", "probed", "probed"));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows 0 and 4 are the connectors and name a venue; every other row's venue is null.
    if (i == 0 || i == 4) continue;
    EXPECT_TRUE(rows[i]["venue"].is_null()) << i;
  }
  EXPECT_EQ(rows[0]["venue"], "binance-usdm");
  EXPECT_EQ(rows[4]["venue"], "blofin");
  // The em dashes are UTF-8 and the quotes of the coinglass note stay as written.
  EXPECT_EQ(rows[0]["does_not_provide"][0], "liquidation history \xE2\x80\x94 must be self-recorded from here on");
  EXPECT_EQ(rows[2]["provides"], Json::array());
  EXPECT_THAT(rows[2]["note"].get<std::string>(), HasSubstr(R"(returns {"code":401,"msg":"Upgrade plan"}, including)"));
  EXPECT_THAT(rows[4]["note"].get<std::string>(), HasSubstr("`side` is the aggressor \xE2\x80\x94 both measured"));
  EXPECT_EQ(rows[5]["reference"], "DATA_SOURCES.md A-3, P-3");
  EXPECT_EQ(rows[4]["verified"], "2026-08-27");
  // size() counts UTF-8 bytes, so this pins the note's exact byte length.
  EXPECT_EQ(c["coverage_note"].get<std::string>().size(), 291u);
}

}  // namespace
}  // namespace qel::sources
