/*
 * Tests the position book, rebuilt by replaying a journal of JSON lines (opened, filled, reduced,
 * stop-moved, retainer-spent) keyed by position id. The helpers below write those lines;
 * book_from_text parses a whole text and stops at the first event that breaks the book, returning
 * a BookError that describe_book_error turns into a sentence. Lines that cannot be read are
 * counted rather than fatal. closed_position_stats summarises closed real positions, and
 * read_position_book streams the journal from a tenant store and must agree with parsing the same
 * text at once.
 */
#include "server/positions/book.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include "server/positions/journal.h"

namespace qel::positions {
namespace {

// Journal lines, short to write.
std::string opened(const std::string& id, const char* dir = "long", std::int64_t at = 1) {
  // Only the id, direction and time vary; instrument, attempt and stop are fixed.
  return R"({"position_id":")" + id + R"(","at_ms":)" + std::to_string(at) +
         R"(,"kind":"opened","instrument":"BTC","direction":")" + dir + R"(","attempt":"first","stop":90})";
}
std::string fill(const std::string& id, const std::string& qty, const std::string& price, std::int64_t at = 2,
                 const char* source = "operator") {
  return R"({"position_id":")" + id + R"(","at_ms":)" + std::to_string(at) + R"(,"kind":"filled","price":)" + price +
         R"(,"qty":)" + qty + R"(,"source":")" + source + R"("})";
}
std::string reduce(const std::string& id, const std::string& qty, const std::string& price, std::int64_t at = 3,
                   const char* level = nullptr, const char* source = "operator") {
  std::string l = R"({"position_id":")" + id + R"(","at_ms":)" + std::to_string(at) + R"(,"kind":"reduced","price":)" +
                  price + R"(,"qty":)" + qty + R"(,"source":")" + source + R"(")";
  // level_id is written only when a level is given, so reductions can be made with or without one.
  if (level) l += R"(,"level_id":")" + std::string(level) + R"(")";
  return l + "}";
}
std::string lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Returns the only position after checking that the book parsed and holds exactly one.
const BookPosition& only(const Expected<PositionBook, BookError>& book) {
  EXPECT_TRUE(book.has_value());
  EXPECT_EQ(book->positions.size(), 1u);
  return book->positions.front();
}

TEST(PositionBook, FillsAverageAndReductionsRealise) {
  for (const auto& [dir, realised] : {std::pair{"long", 30.0}, std::pair{"short", -30.0}}) {
    SCOPED_TRACE(dir);
    // Fills of 1 at 100 and 1 at 110 average to 105; closing 2 at 120 realises (120 - 105) * 2 =
    // 30 for a long and -30 for a short.
    auto book = book_from_text(lines({opened("p1", dir), fill("p1", "1", "100"), fill("p1", "1", "110"),
                                      reduce("p1", "2", "120", 77)}));
    const BookPosition& p = only(book);
    // Prices are fixed-point with nine decimal places in units, so 105 is 105'000'000'000.
    EXPECT_EQ(p.average_entry.units, 105'000'000'000);
    EXPECT_EQ(p.realised, realised);
    EXPECT_EQ(p.open_qty, 0.0);
    EXPECT_EQ(p.closed_ms, 77);
    EXPECT_TRUE(p.real);
    EXPECT_FALSE(p.is_open());
  }
}

TEST(PositionBook, ReductionToleranceAndClosing) {
  // open 1: a reduction of 1 + 1e-9 closes; 1 + 2e-9 stops the book.
  auto edge = book_from_text(lines({opened("p"), fill("p", "1", "100"), reduce("p", "1.000000001", "100")}));
  // A reduction of 1.000000001 against 1 open falls within the tolerance, so the position closes
  // at the reduction's time 3 with 0 open.
  EXPECT_EQ(only(edge).open_qty, 0.0);
  EXPECT_EQ(only(edge).closed_ms, 3);
  auto over = book_from_text(lines({opened("p"), fill("p", "1", "100"), reduce("p", "1.000000002", "100")}));
  ASSERT_FALSE(over);
  EXPECT_EQ(describe_book_error(over.error()),
            "Position p was reduced by 1.000000002 units with only 1 open. The change was refused instead of capped, "
            "because capping banks profit on size that was never held and the number looks ordinary afterwards.");
  // A remainder of 5e-10 closes with exactly 0 open.
  auto dust = book_from_text(lines({opened("p"), fill("p", "1", "100"), reduce("p", "0.9999999995", "100")}));
  EXPECT_EQ(only(dust).open_qty, 0.0);
  EXPECT_TRUE(only(dust).closed_ms.has_value());
  // A fill after the close reopens at the new price.
  auto reopened = book_from_text(
      lines({opened("p"), fill("p", "1", "100"), reduce("p", "1", "100"), fill("p", "0.5", "130", 9)}));
  // The fill at time 9 follows a close, so the average restarts at 130 instead of blending with
  // the old 100.
  EXPECT_FALSE(only(reopened).closed_ms.has_value());
  EXPECT_EQ(only(reopened).average_entry.units, 130'000'000'000);
  EXPECT_EQ(only(reopened).open_qty, 0.5);
}

TEST(PositionBook, LevelsStopsRetainerAndRealness) {
  // Levels are taken as L2, L1, L2, and the expected list L2, L1 shows that each level id is
  // recorded once, in first-taken order. A fill of 3 less reductions of 1, 1 and 0.5 leaves 0.5
  // open, and the stop-moved event replaces the opening stop of 90 with 99.5.
  auto book = book_from_text(lines({
      opened("p"), fill("p", "3", "100", 2, "simulated"), reduce("p", "1", "101", 3, "L2", "simulated"),
      reduce("p", "1", "102", 4, "L1", "simulated"), reduce("p", "0.5", "103", 5, "L2", "simulated"),
      R"({"position_id":"p","at_ms":6,"kind":"stop-moved","stop":99.5,"reason":"trail"})",
      R"({"position_id":"p","at_ms":7,"kind":"retainer-spent"})",
  }));
  const BookPosition& p = only(book);
  EXPECT_EQ(p.levels_taken, (std::vector<std::string>{"L2", "L1"}));
  EXPECT_EQ(p.stop.units, 99'500'000'000);
  EXPECT_TRUE(p.retainer_spent);
  EXPECT_FALSE(p.real);
  EXPECT_EQ(p.open_qty, 0.5);
  // A venue reduction makes it real for good.
  auto real = book_from_text(lines({opened("p"), fill("p", "1", "100", 2, "simulated"),
                                    reduce("p", "0.5", "100", 3, nullptr, "venue")}));
  // The fill was simulated, yet one venue reduction is enough to set real.
  EXPECT_TRUE(only(real).real);
}

TEST(PositionBook, ReplayRefusalsAndTheirSentences) {
  struct Case {
    const char* name;
    std::vector<std::string> journal;
    const char* sentence;
  } cases[] = {
      {"never opened", {fill("p9", "1", "100")},
       "A filled event arrived for position p9, which was never opened. Either its Opened event was lost or the id is "
       "wrong. In both cases the book no longer describes the account."},
      {"stop moved on nothing", {R"({"position_id":"q","at_ms":1,"kind":"stop-moved","stop":1})"},
       "A stop-moved event arrived for position q, which was never opened. Either its Opened event was lost or the id "
       "is wrong. In both cases the book no longer describes the account."},
      {"opened twice", {opened("p"), opened("p")}, "Position p was opened twice."},
      {"zero fill", {opened("p"), fill("p", "0", "100")}, "Position p has a fill of 0 units, which is not a quantity."},
      {"negative zero reduction", {opened("p"), fill("p", "1", "100"), reduce("p", "-0.0", "100")},
       "Position p has a fill of -0 units, which is not a quantity."},
      {"tiny negative fill", {opened("p"), fill("p", "-0.0000001", "100")},
       "Position p has a fill of -0.0000001 units, which is not a quantity."},
      {"over-reduced fraction", {opened("p"), fill("p", "1.5", "100"), reduce("p", "2", "100")},
       "Position p was reduced by 2 units with only 1.5 open. The change was refused instead of capped, because "
       "capping banks profit on size that was never held and the number looks ordinary afterwards."},
      // The first offending event decides; later ones are not replayed.
      {"first error wins", {opened("p"), opened("p"), fill("zz", "1", "1")}, "Position p was opened twice."},
  };
  // Among the cases, -0.0 is refused like 0 and printed with its sign, a refused reduction uses
  // the same fill wording, and a tiny negative fill is printed in plain decimals.
  for (const Case& c : cases) {
    auto book = book_from_text(lines(c.journal));
    ASSERT_FALSE(book) << c.name;
    EXPECT_EQ(describe_book_error(book.error()), c.sentence) << c.name;
  }
}

TEST(PositionBook, LinesBlanksAndUnreadableCount) {
  // The text mixes blank and whitespace-only lines, a CRLF ending and malformed lines; blank lines
  // are skipped without being counted, while three lines count as unreadable.
  const std::string text = "\n   \t\n\xE2\x80\x83\n" + opened("p") + "\r\n" + "garbage\n" + "\xEF\xBB\xBF" +
                           fill("p", "1", "100") + "\n" + R"({"position_id":"p","at_ms":1,"kind":"Filled"})" + "\n" +
                           fill("p", "2", "100");  // the last line has no line feed
  auto book = book_from_text(text);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->unreadable_lines, 3u);  // garbage, the BOM line, the capitalised kind
  ASSERT_EQ(book->positions.size(), 1u);
  // Fills of 1 and 2 give 2 open, not 3, because the fill of 1 sits on the BOM line, which is
  // counted as unreadable.
  EXPECT_EQ(book->positions[0].open_qty, 2.0);

  auto empty = book_from_text("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->positions.empty());
  EXPECT_EQ(empty->unreadable_lines, 0u);
}

TEST(ClosedStats, SelectionOrderAndLosingRun) {
  // Sets only the realised amount, the close time and realness; the other fields keep their
  // defaults.
  auto position = [](double realised, std::optional<std::int64_t> closed, bool real = true) {
    BookPosition p;
    p.realised = realised;
    p.closed_ms = closed;
    p.real = real;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<BookPosition> book;
    std::int64_t since;
    double pnl;
    std::uint64_t closed;
    std::uint32_t run;
  } cases[] = {
      {"empty", {}, 0, 0, 0, 0},
      {"loss then breakeven ends the run", {position(-5, 10), position(0, 20)}, 0, -5, 2, 0},
      {"breakeven then loss", {position(0, 10), position(-5, 20)}, 0, -5, 2, 1},
      {"ordered by close, not book", {position(-1, 30), position(-2, 10), position(4, 20)}, 0, 1, 3, 1},
      {"start time included", {position(-1, 100), position(-2, 99)}, 100, -1, 1, 1},
      {"simulated and open ones ignored", {position(-3, 10, false), position(-4, std::nullopt)}, 0, 0, 0, 0},
  };
  // A losing run counts the losses at the end in close order: a loss followed by a breakeven gives
  // 0, and a breakeven followed by a loss gives 1. In close order the realised values read -2, 4,
  // -1, giving a pnl of 1 and a run of 1. since is inclusive: a close at 100 counts, and one at 99
  // does not.
  for (const Case& c : cases) {
    ClosedStats s = closed_position_stats(c.book, c.since);
    EXPECT_EQ(s.pnl, c.pnl) << c.name;
    if (c.pnl == 0) {
      EXPECT_FALSE(std::signbit(s.pnl)) << c.name;  // never -0
    }
    EXPECT_EQ(s.closed, c.closed) << c.name;
    EXPECT_EQ(s.losing_run, c.run) << c.name;
  }
}

TEST(PositionBook, FileReadInPiecesEqualsTheWholeText) {
  const auto dir = std::filesystem::temp_directory_path() / ("qel-book-pieces-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Lines across the reader's 1 MiB pieces, one line longer than a piece, CRLF endings, invalid
  // UTF-8 inside a text, and a last line without its line feed.
  std::string text;
  // Lines are added until the text passes 3 MiB; when i % 7 == 3 the instrument is 1,500,000
  // bytes, longer than one piece. Every fifth line carries the invalid sequence, odd lines end in
  // CRLF, and every eleventh is followed by a broken line.
  for (int i = 0; text.size() < (3u << 20); ++i) {
    const std::string id = "p" + std::to_string(i);
    text += R"({"position_id":")" + id + R"(","at_ms":1,"kind":"opened","instrument":")" +
            std::string(static_cast<std::size_t>(i % 7 == 3 ? 1'500'000 : 40 + i % 300), 'x') +
            (i % 5 == 0 ? "\xC3\x28" : "") + R"(","direction":"long","attempt":"first","stop":1})" +
            (i % 2 ? "\r\n" : "\n");
    if (i % 11 == 0) text += "broken\n";
  }
  text += fill("p0", "1", "5");
  {
    std::ofstream(dir / "positions.jsonl", std::ios::binary) << text;
  }
  const TenantStore ts = open_local_tenant(dir);
  auto streamed = read_position_book(ts);
  // The same file read whole through read_doc_text is the reference that the streamed reader must
  // match.
  auto whole = book_from_text(read_doc_text(ts, StateKey{StateKey::Positions{}}));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(streamed);
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->unreadable_lines, 1u);
  EXPECT_EQ(streamed->unreadable_lines, whole->unreadable_lines);
  ASSERT_EQ(streamed->positions.size(), whole->positions.size());
  for (std::size_t i = 0; i < whole->positions.size(); ++i) {
    EXPECT_EQ(streamed->positions[i].instrument, whole->positions[i].instrument) << i;
  }
  // p0 carries the invalid sequence, so this checks the substituted form those bytes take in its
  // instrument text.
  EXPECT_NE(whole->positions[0].instrument.find("\xEF\xBF\xBD("), std::string::npos);
  // The fill for p0 at the very end, without a final line feed, is still applied.
  EXPECT_EQ(streamed->positions[0].open_qty, 1.0);
}

TEST(PositionBook, AbsentJournalReadsEmpty) {
  auto dir = std::filesystem::temp_directory_path() / "qel-book-absent-does-not-exist";
  auto book = read_position_book(open_local_tenant(dir));
  ASSERT_TRUE(book);
  EXPECT_TRUE(book->positions.empty());
  // Reading an absent journal gives an empty book and does not create the directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace qel::positions
