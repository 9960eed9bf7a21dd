/*
 * Tests the journal-note parser one piece at a time and then as a whole: clock times found in
 * text, the order of rules that picks an entry time, bold table values looked up by label, whole
 * notes built from a file name plus text, and the research-folder scan with its JSON answer. Each
 * table case streams its text or name into the failure message, so a failing row names itself. The
 * ResearchFolder fixture writes notes under its own temporary directory and reads them back
 * through scan_trade_journal or get_journal.
 */
#include "server/journal/notes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/journal/routes.h"

namespace qel::journal {
namespace {

namespace fs = std::filesystem;

// The cases expect exactly two digits on each side of the colon, an hour of 0 to 23 and a minute
// of 0 to 59. "12:345" still gives 12:34, "24:00" is passed over for the next valid time, and a
// start of 1 begins inside "01:02", so only 03:04 is found.
TEST(ClockTime, Positions) {
  struct Case {
    const char* text;
    std::size_t start;
    std::optional<std::int64_t> minutes;
  } cases[] = {
      {"at 14:05 bar", 0, 14 * 60 + 5}, {"12:345", 0, 12 * 60 + 34}, {"9:30", 0, std::nullopt},
      {"123:45", 0, std::nullopt},      {"24:00 then 23:59", 0, 23 * 60 + 59}, {"10:60", 0, std::nullopt},
      {"10:0", 0, std::nullopt},        {"01:02 and 03:04", 1, 3 * 60 + 4},     {"x00:00", 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(find_clock_time(c.text, c.start), c.minutes) << c.text;
}

// The cases follow the rule order. A line marked "<-- entry", in any letter case, that holds a
// time wins, and a marked line without one lets the search go on. Next comes a time after "wick
// at", even on a later line, then a "stated" time that has "entry" within its window. A bare time
// with no cue is never taken.
TEST(EntryTime, RulesInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::int64_t> minutes;
    std::string_view source;
  } cases[] = {
      {"marked line", "09:00 open\n14:05 bar <-- ENTRY\n", 14 * 60 + 5, kSourceMarkedBar},
      {"marked line without time goes on", "<-- entry here\nwick at 10:15\n", 10 * 60 + 15, kSourceWick},
      {"later marked line", "<-- entry\nstuff 11:11 <-- Entry\n", 11 * 60 + 11, kSourceMarkedBar},
      {"wick time on a later line", "The Wick At the session low\nwas 08:30 UTC", 8 * 60 + 30, kSourceWick},
      {"wick without a time", "wick at nothing\n", std::nullopt, {}},
      {"stated entry", "I stated my entry was 13:45, forty bytes long at least here.", 13 * 60 + 45, kSourceStated},
      {"stated too near the end", "stated entry 13:45", std::nullopt, {}},
      {"stated without entry in its window", "stated that the trade began at 13:45 and ended soon after", std::nullopt,
       {}},
      {"nothing", "no time here 12:00", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto t = find_entry_time(c.text);
    // ASSERT ends the test when presence differs, so *c.minutes below is never read from an empty
    // optional.
    ASSERT_EQ(t.has_value(), c.minutes.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->minutes, *c.minutes) << c.name;
      EXPECT_EQ(t->source, c.source) << c.name;
    }
  }
}

// The cases show the label matched in any case, the value required in bold, commas dropped and
// spaces inside the bold trimmed. 1.5e3, 5. and -inf are accepted, while a dollar sign, a range or
// 0x10 is refused. A refused row lets a later row with the same label give the value.
TEST(BoldRowValue, Rows) {
  struct Case {
    const char* text;
    const char* label;
    std::optional<double> value;
  } cases[] = {
      {"| Entry | **84,250** |", "Entry", 84250},
      {"| Entry | 84,250 |", "Entry", std::nullopt},
      {"| **Entry** | **84,250** |", "Entry", std::nullopt},
      {"| ENTRY | **1.5e3** |", "Entry", 1500},
      {"| Entry price | **1** |", "Entry", std::nullopt},
      {"| Entry | **$84,250** |\n| Entry | **84,100** |", "Entry", 84100},
      {"| Entry | **84,000-84,500** |", "Entry", std::nullopt},
      {"| Entry | ** .5 ** |", "Entry", 0.5},
      {"Entry | **7** |", "Entry", std::nullopt},  // the label must be the second cell
      {"x | Entry | **7**", "Entry", 7},
      {"| Entry | **0x10** |", "Entry", std::nullopt},
      {"| Entry | **5.** |", "Entry", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(bold_row_value(c.text, c.label), c.value) << c.text;
  // NaN never compares equal to itself, so it is checked with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*bold_row_value("| Entry | **NaN** |", "Entry")));
  EXPECT_EQ(*bold_row_value("| Entry | **-inf** |", "Entry"), -INFINITY);
}

TEST(JournalEntry, FromNameAndText) {
  JournalNote plain = parse_journal_entry("2024-05-01.md", "win", "no markers\n");
  EXPECT_EQ(plain.date, "2024-05-01");
  EXPECT_EQ(plain.side, "");
  EXPECT_EQ(plain.title, "2024-05-01");
  // With no time in the text, the entry is the date at noon UTC: 1714564800000 lies 43,200,000 ms
  // past a whole UTC day, and the source is marked as a guess.
  EXPECT_EQ(plain.entry_ms, 1714564800000);
  EXPECT_EQ(plain.entry_source, kSourceGuess);
  EXPECT_EQ(plain.entry_price, std::nullopt);

  JournalNote marked = parse_journal_entry("2024-05-01.md", "win", "# **Breakout** retest\n14:05 bar <-- ENTRY\n");
  // The marked 14:05 replaces the noon guess, so the value lies 7,500,000 ms (two hours five
  // minutes) after the plain note's.
  EXPECT_EQ(marked.entry_ms, 1714572300000);
  EXPECT_EQ(marked.entry_source, kSourceMarkedBar);
  EXPECT_EQ(marked.title, "Breakout retest");

  // With no date in the name there is nothing to place 14:05 on, so the note gets no entry time.
  // The title falls back to the file name without .md, and the "## Setup" heading is not used.
  JournalNote undated = parse_journal_entry("my-trade.md", "loss", "## Setup\n14:05 <-- entry\n");
  EXPECT_EQ(undated.date, "");
  EXPECT_EQ(undated.entry_ms, std::nullopt);
  EXPECT_EQ(undated.entry_source, kSourceGuess);
  EXPECT_EQ(undated.title, "my-trade");

  JournalNote named = parse_journal_entry("2024-05-01-short-84250-breakout.md.md", "win", "");
  EXPECT_EQ(named.side, "short");
  EXPECT_EQ(named.entry_price, 84250);
  EXPECT_EQ(named.title, "2024-05-01-short-84250-breakout");
  // A bold Entry value in the text overrides the name's price, while a refused "$84,250" leaves
  // the name's price in place.
  EXPECT_EQ(parse_journal_entry("2024-05-01-short-84250.md", "win", "| Entry | **84,100** |").entry_price, 84100);
  EXPECT_EQ(parse_journal_entry("2024-05-01-short-84250.md", "win", "| Entry | **$84,250** |").entry_price, 84250);
  EXPECT_TRUE(std::isnan(*parse_journal_entry("2024-05-01.md", "win", "| Entry | **nan** |").entry_price));

  JournalNote targets = parse_journal_entry(
      "2024-05-01.md", "win",
      "| Target | **90,000** |\n| Main target | **88,000** |\n| Initial stop | **82,000** |\n| Target | **1** |\n");
  // Rows labelled "Target" and "Main target" both count and come out in ascending order, but the
  // last row's value of 1 is left out.
  EXPECT_EQ(targets.targets, (std::vector<double>{88000, 90000}));
  EXPECT_EQ(targets.stop_price, 82000);

  // The date is read loosely: month 13 and day 0 are not checked.
  EXPECT_EQ(parse_journal_entry("2024-13-00.md", "win", "").entry_ms, 1735603200000 + 43'200'000);
  EXPECT_EQ(parse_journal_entry("2024-0x-01.md", "win", "").entry_ms, std::nullopt);
  EXPECT_EQ(parse_journal_entry("20\xC3\xA9-05-01.md", "win", "").entry_ms, std::nullopt);  // cuts a character
}

// work_ is named from the process id and a process-wide counter, so each fixture instance has its
// own directory; TearDown deletes it.
class ResearchFolder : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(work_); }
  void note(const std::string& folder, const std::string& name, const std::string& text) {
    fs::create_directories(work_ / "research" / folder);
    std::ofstream(work_ / "research" / folder / name, std::ios::binary) << text;
  }
  // Runs get_journal on a fresh io_context. run() returns only when the coroutine has finished, so
  // out is filled when it is read.
  std::string answer() {
    boost::asio::io_context ioc;
    http::Request req("GET", "/api/journal");
    std::optional<http::Response> out;
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await get_journal(work_, req)); },
        boost::asio::detached);
    ioc.run();
    EXPECT_EQ(out->status, 200);
    return out->body;
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    // The outcome comes from the folder: "successful trade history" gives "win" and "failed trade
    // history" gives "loss".
    for (const JournalNote& n : scan_trade_journal(work_ / "research")) out.push_back(n.outcome + " " + n.file);
    return out;
  }

  fs::path work_ = [] {
    static std::atomic<int> n{0};
    return fs::temp_directory_path() / ("qel-notes-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  }();
};

TEST_F(ResearchFolder, MissingFoldersAnswerNoEntries) {
  EXPECT_EQ(answer(), R"({"available":true,"entries":[]})");
  note("failed trade history", "2024-05-01.md", "x");
  EXPECT_EQ(files(), std::vector<std::string>{"loss 2024-05-01.md"});
}

// Skipped here: README in any letter case, .MD and .txt files, bad-utf8.md, a directory named
// folder.md and notes in a subfolder. Hidden and doubled-extension names are kept, which leaves
// seven notes. Dated notes from both folders come first, newest date first.
TEST_F(ResearchFolder, WhichFilesAreNotesAndTheirOrder) {
  for (const char* skipped : {"README.md", "readme.md", "ReadMe.md", "notes.MD", "notes.txt"}) {
    note("successful trade history", skipped, "x");
  }
  note("successful trade history", "bad-utf8.md", "\xFF\xFE");
  fs::create_directories(work_ / "research" / "successful trade history" / "folder.md");
  fs::create_directories(work_ / "research" / "successful trade history" / "deeper");
  note("successful trade history/deeper", "2030-01-01.md", "not entered");
  note("successful trade history", "x.md.md", "x");
  note("successful trade history", ".hidden.md", "x");
  note("successful trade history", "2024-05-01-long.md", "x");
  note("failed trade history", "2024-05-02-short.md", "x");
  note("failed trade history", "2024-05-01-short.md", "x");
  note("failed trade history", "2024-05-01x.md", "x");  // a longer date text sorts first
  note("failed trade history", "my-trade.md", "x");
  auto got = files();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"loss 2024-05-02-short.md", "loss 2024-05-01x.md", "win 2024-05-01-long.md",
                                      "loss 2024-05-01-short.md"}));
  // Undated notes sort last: the "win" ones in the listing's order, then the "loss" one.
  std::vector<std::string> undated_wins(got.begin() + 4, got.begin() + 6);
  // The two undated wins come in directory order, which the file system does not fix, so they are
  // sorted before being compared.
  std::sort(undated_wins.begin(), undated_wins.end());
  EXPECT_EQ(undated_wins, (std::vector<std::string>{"win .hidden.md", "win x.md.md"}));
  EXPECT_EQ(got[6], "loss my-trade.md");
}

// The answer escapes quotes and newlines, writes 84100 as 84100.0 and an infinite target as null,
// and takes the table's entry price over the name's 84250.
TEST_F(ResearchFolder, OneNoteAsAnswered) {
  note("successful trade history", "2024-05-01-long-84250.md",
       "# BTC \"range\" low\n| Entry | **84,100** |\n| First target | **inf** |\n14:05 bar <-- entry\n");
  EXPECT_EQ(answer(),
            R"({"available":true,"entries":[{"file":"2024-05-01-long-84250.md","outcome":"win","title":"BTC \"range\" low",)"
            R"("date":"2024-05-01","side":"long","entry_price":84100.0,"stop_price":null,"targets":[null],)"
            R"("entry_ms":1714572300000,"entry_source":"the bar marked as the entry",)"
            R"("markdown":"# BTC \"range\" low\n| Entry | **84,100** |\n| First target | **inf** |\n14:05 bar <-- entry\n"}]})");
}

}  // namespace
}  // namespace qel::journal
