/*
 * Tests the decision log. record_decision appends one JSON line per decision to a day file under
 * decisions/, named by the UTC day of its millisecond stamp. read_decisions_since reads those
 * files back and skips lines that do not decode. Each test works in a fresh temporary tenant
 * directory that is removed afterwards, and KeptLog captures log lines so that failures can be
 * checked.
 */
#include "server/positions/decisions.h"

#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "support/footprint_log_sink.h"

namespace qel::positions::test {
namespace {

// Milliseconds in a day: 24 * 60 * 60 * 1000.
constexpr std::int64_t kDay = 86'400'000;

class DecisionLog : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  TenantStore store() const { return open_local_tenant(dir_); }
  fs::path day_file(const std::string& day) const { return dir_ / "decisions" / (day + ".jsonl"); }
  // The expected line follows this field order; the context's keys are out of alphabetical order,
  // so the line shows they are kept as given.
  Decision decision(std::string summary = "s") const {
    return Decision{123, "operator", "manual-order", std::move(summary), {"r1", "r2"},
                    Json::parse(R"({"z":1,"a":{"y":null,"b":[true]}})")};
  }

  fs::path dir_ = unique_temp_dir("decisions");
};

TEST_F(DecisionLog, DayFilesAndTheLine) {
  struct Case {
    std::int64_t at;
    const char* day;
  } cases[] = {
      {0, "1970-01-01"},           {kDay - 1, "1970-01-01"},   {kDay, "1970-01-02"},
      {-1, "1969-12-31"},          {1714607999999, "2024-05-01"}, {1714608000000, "2024-05-02"},
      {-62135596800000, "0001-01-01"},
  };
  // The cases sit on day edges: the last millisecond of a day and the first of the next, a
  // negative stamp that falls on the day before the epoch, and the first day of year 1.
  for (const Case& c : cases) {
    auto stamped = record_decision(store(), decision(), c.at);
    ASSERT_TRUE(stamped) << c.day;
    EXPECT_EQ(stamped->at, c.at);
    const std::string text = read_file(day_file(c.day));
    const std::string line = R"({"at":)" + std::to_string(c.at) +
                             R"(,"actor":"operator","kind":"manual-order","summary":"s","reasoning":["r1","r2"],"context":{"z":1,"a":{"y":null,"b":[true]}}})"
                             "\n";
    // Other cases may write to the same file, so only its tail is compared.
    EXPECT_EQ(text.substr(text.size() - line.size()), line) << c.day;
  }
  const std::string first_day = read_file(day_file("1970-01-01"));
  EXPECT_EQ(std::count(first_day.begin(), first_day.end(), '\n'), 2);  // stamps 0 and kDay - 1
}

TEST_F(DecisionLog, AFailedAppendIsLoggedAndReturned) {
  qel::testing::KeptLog log;
  // A plain file where the decisions directory should be makes the append fail.
  write_file(dir_ / "decisions", "a file where the folder should be");
  auto failed = record_decision(store(), decision(), 0);
  ASSERT_FALSE(failed);
  // A year of five digits has no day file.
  EXPECT_FALSE(record_decision(store(), decision(), 253402300800000));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("ERROR decision could not be recorded path=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("decisions/1970-01-01.jsonl"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("is not a YYYY-MM-DD day"), std::string::npos) << lines[1];
}

TEST_F(DecisionLog, ReadingLinesSkipsWhatDoesNotDecode) {
  write_file(day_file("2024-05-01"),
        std::string(R"({"actor":"a","kind":"k","summary":"bare","other":[1]})") + "\n" +  //
            "\n   \n" +                                                                  //
            "not json\n" +                                                               //
            R"({"at":5,"actor":"a","kind":"k"})" + "\n" +                                // no summary
            R"({"at":5,"at":6,"actor":"a","kind":"k","summary":"twice"})" + "\n" +       //
            R"({"at":5.5,"actor":"a","kind":"k","summary":"fraction"})" + "\n" +         //
            R"({"at":5,"actor":"a","kind":"k","summary":"tail"} x)" + "\n" +             //
            R"({"at":7,"actor":"a","kind":"k","summary":"crlf","reasoning":["x"]})" + "\r\n" +
            R"([8,"a","k","array"])" + "\n" +                                              //
            R"({"at":9,"actor":"a","kind":"k","summary":"last","context":[1]})");     // no final line feed
  const auto all = read_decisions_since(store(), std::numeric_limits<std::int64_t>::min());
  std::vector<std::string> summaries;
  for (const Decision& d : all) summaries.push_back(d.summary + "@" + std::to_string(d.at));
  // Kept: a line with no at, read as 0; the CRLF line; a JSON array read in field order; and the
  // last line, which has no line feed. Dropped: blank and non-JSON lines, a missing summary, a
  // repeated key, a fractional stamp and trailing text.
  EXPECT_EQ(summaries, (std::vector<std::string>{"bare@0", "crlf@7", "array@8", "last@9"}));
  EXPECT_TRUE(all[0].reasoning.empty());
  EXPECT_TRUE(all[0].context.is_null());
  EXPECT_EQ(all[1].reasoning, std::vector<std::string>{"x"});
}

TEST_F(DecisionLog, ListingFilterAndOrder) {
  const auto line = [](std::int64_t at, const char* s) {
    return R"({"at":)" + std::to_string(at) + R"(,"actor":"a","kind":"k","summary":")" + s + "\"}\n";
  };
  write_file(day_file("2024-05-02"), line(100, "b1") + line(50, "b2"));
  write_file(day_file("2024-05-01"), line(100, "a1") + line(99, "a2") + line(200, "a3"));
  write_file(day_file("2024-13-99"), line(150, "odd name, still a day"));
  write_file(day_file("2024-5-01"), line(100, "one-digit month"));
  write_file(dir_ / "decisions" / "2024-05-03.json", line(100, "other extension"));
  write_file(dir_ / "decisions" / "notes.txt", line(100, "other name"));
  std::vector<std::string> got;
  for (const Decision& d : read_decisions_since(store(), 100)) got.push_back(d.summary);
  // Only stamps of 100 or more are kept, sorted by stamp, with a1 before b1 at the same stamp. A
  // file named in the day pattern is read even if the date is impossible, while a one-digit month,
  // another extension or another name is not.
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1", "odd name, still a day", "a3"}));
  // A tenant with no decisions directory reads as empty.
  EXPECT_TRUE(read_decisions_since(open_local_tenant(dir_ / "nobody"), 0).empty());
}

TEST_F(DecisionLog, TwoStoresAppendingToOneDayAtOnce) {
  // The automatic pass holds one store, a request another: the file's lock serves both.
  const TenantStore a = store(), b = store();
  const std::string long_summary(3000, 'x');
  std::vector<std::thread> writers;
  for (const TenantStore* s : {&a, &b}) {
    writers.emplace_back([s, &long_summary, this] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(record_decision(*s, decision(long_summary), kDay + i));
    });
  }
  for (auto& w : writers) w.join();
  const std::string text = read_file(day_file("1970-01-02"));
  // 400 newlines and 400 decoded decisions show that neither writer's 3000-byte lines were split
  // or lost by the other's.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 400);
  EXPECT_EQ(read_decisions_since(store(), 0).size(), 400u);
}

}  // namespace
}  // namespace qel::positions::test
