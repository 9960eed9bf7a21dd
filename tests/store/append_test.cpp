#include "store/file_io.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace qel::store_test {
namespace {

namespace fs = std::filesystem;

// Runs the append in a child process that an alarm ends, so that an append that never returns
// fails the test instead of hanging it. The child's exit status: 0 appended, 1 refused.
int append_in_child(const fs::path& path, std::string_view bytes) {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(store_detail::append_file(path, bytes, true) ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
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

}  // namespace
}  // namespace qel::store_test
