/*
 * Tests how the assistant prompt is assembled from files on disk. Each test gets a fresh temporary
 * tree: an "assistant" folder holding system.md, and a sibling "research" folder of trade notes
 * whose modification times are set explicitly, so the newest-first choice of notes is
 * deterministic. The tests check find_prompt_dir, build_system_prompt and build_user_prompt
 * against exact strings. notes_part rebuilds the expected notes section, so each test only lists
 * which notes should appear and in what order.
 */
#include "server/assistant/prompts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel::assistant {
namespace {

namespace fs = std::filesystem;

class PromptFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and the test name, so concurrent runs and separate
    // tests never share a tree. remove_all first clears anything left by an earlier run that died
    // before TearDown.
    root_ = fs::temp_directory_path() / ("qel-prompts-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(dir());
    // Every test starts from a system prompt of exactly "SYSTEM", and every expected string below
    // begins with it.
    write(dir() / "system.md", "SYSTEM");
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir() const { return root_ / "assistant"; }
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A trade note last written at `seconds` since 1970.
  void note(const std::string& folder, const std::string& name, const std::string& text, long seconds) {
    // Notes live under root/research/<folder>, a sibling of the assistant folder rather than
    // inside it.
    const fs::path path = root_ / "research" / folder / name;
    write(path, text);
    // Access and modification times both get the same whole second, so the test controls the
    // ordering fully. A failed ASSERT here only returns from this helper.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string system_prompt() {
    auto p = build_system_prompt(dir());
    // This uses EXPECT rather than ASSERT, so a failure still yields an empty string and the
    // caller's comparison also reports.
    EXPECT_TRUE(p) << p.error();
    return p ? *p : std::string();
  }

  fs::path root_;
};

constexpr const char* kWin = "successful trade history";
constexpr const char* kLoss = "failed trade history";

std::string notes_part(const std::vector<std::pair<std::string, std::string>>& notes) {
  // Builds the expected notes section: the heading, then "\n## name\n\ntext\n" for each note. For
  // example, {{"a.md","x"}} gives kNotesHeading + "\n## a.md\n\nx\n". Tests append it directly
  // after "SYSTEM" with no separator.
  std::string out(kNotesHeading);
  for (const auto& [name, text] : notes) out += "\n## " + name + "\n\n" + text + "\n";
  return out;
}

TEST_F(PromptFolder, FoundBesideTheConfigurationDirectory) {
  EXPECT_EQ(find_prompt_dir(root_ / "config"), dir());
  // A trailing slash on the configuration path must not change which sibling folder is found.
  EXPECT_EQ(find_prompt_dir(root_ / "config/"), dir());
  fs::remove(dir() / "system.md");
  // system.md must be a file; a directory of that name makes the lookup return nullopt.
  fs::create_directories(dir() / "system.md");  // a folder does not count
  EXPECT_EQ(find_prompt_dir(root_ / "config"), std::nullopt);
}

TEST_F(PromptFolder, SystemPromptWithoutPlaybookOrNotes) {
  EXPECT_EQ(system_prompt(), "SYSTEM");
  fs::create_directories(root_ / "research" / kWin);
  // A note folder holding only README.md adds nothing to the prompt.
  write(root_ / "research" / kWin / "README.md", "not a note");
  EXPECT_EQ(system_prompt(), "SYSTEM");
  write(dir() / "playbook.md", "PLAYBOOK");
  // The playbook follows the system text after one blank line.
  EXPECT_EQ(system_prompt(), "SYSTEM\n\nPLAYBOOK");
}

TEST_F(PromptFolder, NewestTwoNotesOfBothFolders) {
  note(kWin, "one.md", "first", 1);
  note(kLoss, "three.md", "third", 3);
  note(kWin, "two.md", "second", 2);
  // The times 1, 3 and 2 are written out of order. Only the two newest across both folders are
  // kept, newest first, so one.md is dropped.
  EXPECT_EQ(system_prompt(), "SYSTEM" + notes_part({{"three.md", "third"}, {"two.md", "second"}}));
}

TEST_F(PromptFolder, EqualTimesPutSuccessfulFirst) {
  note(kLoss, "loss.md", "L", 5);
  note(kWin, "win.md", "W", 5);
  note(kWin, "old.md", "O", 4);
  // At the tied time 5 the successful note comes first; old.md at time 4 would be third and is
  // dropped.
  EXPECT_EQ(system_prompt(), "SYSTEM" + notes_part({{"win.md", "W"}, {"loss.md", "L"}}));
}

TEST_F(PromptFolder, OnlyMarkdownNotesCount) {
  // All of these sit at time 100 and would outrank the kept notes if they counted. Only an exact
  // lowercase ".md" ending with something before it qualifies, README.md is excluded, and a
  // leading dot is allowed.
  for (const char* name : {"README.md", "Readme.MD", "readme.MD", "notes.MD", "trade.md.bak", ".md", "plain"})
    note(kWin, name, "skipped", 100);
  note(kLoss, "kept.md", "kept", 1);
  note(kLoss, ".hidden.md", "hidden", 2);
  EXPECT_EQ(system_prompt(), "SYSTEM" + notes_part({{".hidden.md", "hidden"}, {"kept.md", "kept"}}));
}

TEST_F(PromptFolder, UnreadableNewestNoteIsNotReplaced) {
  note(kWin, "bad.md", "caf\xe9", 3);
  note(kWin, "good.md", "good", 2);
  note(kLoss, "third.md", "never read", 1);
  // bad.md is not valid UTF-8. It is skipped but still uses one of the two slots, so third.md is
  // never read and the prompt has a single note.
  EXPECT_EQ(system_prompt(), "SYSTEM" + notes_part({{"good.md", "good"}}));
}

TEST_F(PromptFolder, LongNoteIsCutAtTwelveThousandCharacters) {
  // Two-byte characters: a cut by bytes would give half as many and could split one.
  std::string text;
  // 20,000 two-byte characters make 40,000 bytes, so keeping 12,000 characters means keeping the
  // first 24,000 bytes.
  for (int i = 0; i < 20'000; ++i) text += "\xc3\xa9";
  note(kWin, "long.md", text, 1);
  EXPECT_EQ(system_prompt(), "SYSTEM" + notes_part({{"long.md", text.substr(0, 24'000)}}));
}

TEST_F(PromptFolder, UnreadableSystemPromptFails) {
  write(dir() / "system.md", "caf\xe9");
  auto p = build_system_prompt(dir());
  ASSERT_FALSE(p);
  // Errors read "cannot read <path>: <reason>", and the reason text is fixed for invalid UTF-8 and
  // for a missing file.
  EXPECT_EQ(p.error(), "cannot read " + (dir() / "system.md").string() + ": stream did not contain valid UTF-8");
  fs::remove(dir() / "system.md");
  p = build_system_prompt(dir());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "cannot read " + (dir() / "system.md").string() + ": No such file or directory (os error 2)");
}

TEST(UserPrompt, OverviewAndChat) {
  // Overview ignores the question, while Chat puts it after "The operator asks:". Nothing is
  // trimmed: a mode ending in a line break gives three breaks in a row, and an empty snapshot
  // leaves four.
  EXPECT_EQ(build_user_prompt("MODE", "SNAP", Mode::Overview, "ignored"),
            "MODE\n\n# LIVE MARKET SNAPSHOT\n\nSNAP\n\n# REQUEST\n\nProduce the market overview now.\n");
  EXPECT_EQ(build_user_prompt("MODE\n", "", Mode::Chat, "Where is support?"),
            "MODE\n\n\n# LIVE MARKET SNAPSHOT\n\n\n\n# REQUEST\n\nThe operator asks:\n\nWhere is support?\n");
}

}  // namespace
}  // namespace qel::assistant
