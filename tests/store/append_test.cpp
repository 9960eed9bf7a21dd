#include "store/file_io.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace qel::store_test {
namespace {

namespace fs = std::filesystem;

// Runs the append in a child process that an alarm ends, so that an append that never returns
// fails the test instead of hanging it; `ordinary_user`: the child drops root first (root may
// open any folder). The child's exit status: 0 appended, 1 refused, 2 could not drop root.
int append_in_child(const fs::path& path, std::string_view bytes, bool ordinary_user = false) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    if (ordinary_user && ::getuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    ::_exit(store_detail::append_file(path, bytes, true) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A folder in `dir` that an ordinary user can write to and enter but not open for reading (so it
// cannot be flushed); `dir` itself stays reachable.
fs::path unflushable_folder(const TempDir& dir, const char* name) {
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path folder = dir / name;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_write |
                              fs::perms::group_exec | fs::perms::others_write | fs::perms::others_exec);
  return folder;
}

// A log whose name is a symbolic link to a file not there yet (the log kept on another disk).
TEST(AppendFile, ALinkToAMissingFileIsFollowedNotSpunOn) {
  TempDir dir;
  const fs::path log = dir / "positions.jsonl";
  fs::create_symlink(dir / "elsewhere" / "journal.jsonl", log);
  EXPECT_EQ(append_in_child(log, "a\n"), 1) << "no folder for the link's file: refused, not hung";
  fs::create_directories(dir / "elsewhere");
  EXPECT_EQ(append_in_child(log, "a\n"), 0);
  EXPECT_EQ(append_in_child(log, "b\n"), 0);
  EXPECT_EQ(read_file(dir / "elsewhere" / "journal.jsonl"), "a\nb\n");
  EXPECT_TRUE(fs::is_symlink(log));
}

// A new file's name is flushed with its folder; when that flush fails the append is refused, and
// then the record must not stay in the file: a caller told "not recorded" records it again.
// Here the folder can be written but not opened for reading (the process runs as an ordinary
// user, since root may open any folder).
TEST(AppendFile, AFolderThatCannotBeFlushedLeavesNoRecordBehind) {
  TempDir dir;
  const fs::path folder = unflushable_folder(dir, "decisions");
  const fs::path log = folder / "2025-01-31.jsonl";
  EXPECT_EQ(append_in_child(log, "a\n", true), 1) << "the append went through although its folder was never flushed";
  EXPECT_EQ(read_file(log), "") << "refused, yet the record stayed";
  fs::permissions(folder, fs::perms::owner_all);  // so that the folder can be removed
}

// The first record of a new tenant makes its folder too: that folder's name lives in the folder
// above it, which has to be flushed as well, or a power cut takes the whole new file with it.
// Here that folder cannot be opened for reading, so the flush fails and the append with it.
TEST(AppendFile, ANewFolderIsFlushedWithTheFolderAboveIt) {
  TempDir dir;
  const fs::path tenants = unflushable_folder(dir, "tenants");
  const fs::path log = tenants / "abc" / "positions.jsonl";
  EXPECT_EQ(append_in_child(log, "a\n", true), 1) << "appended although the new folder's name was never flushed";
  EXPECT_EQ(read_file(log), "");
  fs::permissions(tenants, fs::perms::owner_all);  // so that the folder can be removed
}

}  // namespace
}  // namespace qel::store_test
