/*
 * Drives spawn_child against a fake program whose behaviour is set by a step list passed in the
 * environment. Its record step writes what the child saw into files in the test's folder:
 * arguments, working folder, open descriptors, stdin, signal state and process group. Each test
 * builds a command with fake(), spawns it and talks through the piped streams it takes from the
 * child. It then checks the status from wait, try_wait or kill_and_wait, and the recorded files.
 * The helpers read those files, poll /proc for a process's end, and loop over partial reads and
 * writes.
 */
#include "platform/child/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qel::platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which ends()
// takes to mean the process is gone.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Loops because write may take only part of the bytes. ASSERT_GT fails the test and returns from
// this helper on an error or a zero-byte write.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads standard output until `text` has come (or the output ended).
std::string read_until(int fd, std::string_view text) {
  std::string got;
  char buf[256];
  // Stops on end of output or an error (n <= 0). A text that never comes therefore returns
  // everything up to the point where the child closed the stream.
  while (got.find(text) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Whether the process is gone or a zombie (killed and not yet reaped by its new parent),
// waiting up to 10 s for it.
bool ends(pid_t pid) {
  // 1000 tries 10 ms apart give the 10 s bound.
  for (int i = 0; i < 1000; ++i) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the last ')' because the command name inside the parentheses may
    // itself contain ')'. " Z " there marks a zombie.
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the pid and the test name, so parallel runs and separate tests never
    // share it. It is removed first to drop leftovers from an earlier run.
    dir_ = fs::temp_directory_path() / ("qel-child-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The steps reach the fake program through the environment, set in this process before spawn.
  // The empty second argument checks that empty arguments survive, and all three streams are
  // pipes.
  ChildCommand fake(const std::string& steps) {
    ::setenv("FAKE_CLAUDE_STEPS", steps.c_str(), 1);
    return ChildCommand{.program = QEL_FAKE_CLAUDE_EXE,
                        .args = {"-p", "", "two words"},
                        .cwd = dir_,
                        .in = ChildStream::Pipe,
                        .out = ChildStream::Pipe,
                        .err = ChildStream::Pipe};
  }
  fs::path dir_;
};

TEST_F(ChildTest, ChildGetsOnlyItsStreamsItsOwnGroupAndSigpipeAtDefault) {
  // This process now ignores SIGPIPE, so the child's recorded "default" shows that spawn resets
  // it. The last line of the test restores the default for later tests.
  ignore_sigpipe();
  // A descriptor of this process without close-on-exec, and a blocked signal: neither reaches
  // the child.
  const int stray = ::dup(1);
  sigset_t block, old;
  sigemptyset(&block);
  // SIGUSR1 is blocked only around spawn_child, so the child's "empty" mask shows the blocked set
  // is not inherited. The old mask goes back right after.
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  auto child = spawn_child(fake("record=" + dir_.string()));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ASSERT_TRUE(child) << child.error();
  UniqueFd in = child->take_stdin();
  write_all(in.get(), "the prompt");
  // Closing stdin gives the child end of input, so it can finish reading "the prompt" and exit.
  // Without this, wait would block.
  in.reset();
  auto status = child->wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());

  // Each argument is recorded followed by a NUL: "-p" (2) + NUL + "" + NUL + "two words" (9) + NUL
  // makes 14 bytes. The empty argument shows as two NULs in a row.
  EXPECT_EQ(slurp(dir_ / "argv"), std::string("-p\0\0two words\0", 14));
  // Compared after canonical, so a temp folder reached through a symbolic link still matches what
  // the child recorded.
  EXPECT_EQ(fs::path(slurp(dir_ / "cwd")), fs::canonical(dir_));
  // Only 0 1 2: the stray descriptor, made without close-on-exec, did not reach the child.
  EXPECT_EQ(slurp(dir_ / "fds"), "0 1 2");
  EXPECT_EQ(slurp(dir_ / "stdin"), "the prompt");
  EXPECT_EQ(slurp(dir_ / "sigpipe"), "default");
  EXPECT_EQ(slurp(dir_ / "sigmask"), "empty");
  // The child leads its own process group, whose id equals its pid.
  EXPECT_EQ(slurp(dir_ / "pgid"), std::to_string(child->pid()));
  ::signal(SIGPIPE, SIG_DFL);
}

TEST_F(ChildTest, KillEndsTheWholeGroupAndReapsTheChild) {
  // The grandchild step comes before line=ready, so once "ready" is read the grandchild's pid file
  // is already written.
  auto child = spawn_child(fake("record=" + dir_.string() + ";grandchild;line=ready;hang"));
  ASSERT_TRUE(child) << child.error();
  child->take_stdin().reset();
  UniqueFd out = child->take_stdout();
  ASSERT_NE(read_until(out.get(), "ready\n").find("ready\n"), std::string::npos);
  const pid_t grandchild = std::stoi(slurp(dir_ / "grandchild"));

  // kill_and_wait kills the whole group, so the grandchild dies too. The status then holds no exit
  // code, only the signal.
  auto status = child->kill_and_wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(child->reaped());
  // The grandchild is not a child of this process and may linger as a zombie until its new parent
  // reaps it; ends() accepts that.
  EXPECT_TRUE(ends(grandchild));
  // Reaped: nothing of it is left to wait for.
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
}

TEST_F(ChildTest, ChildDroppedWhileRunningIsKilledAndReaped) {
  pid_t pid = 0;
  {
    // hang keeps the child running, so try_wait gives an empty optional rather than a status.
    auto child = spawn_child(fake("hang"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    auto running = child->try_wait();
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(*running);
  }
  // Leaving scope killed and reaped the child, so waitpid finds no such child and sets ECHILD.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ChildTest, ExitCodesAndStartFailures) {
  auto child = spawn_child(fake("stderr=oops;exit=7"));
  ASSERT_TRUE(child) << child.error();
  UniqueFd err = child->take_stderr();
  // "never" never appears, so read_until reads until the child closes stderr on exit, leaving
  // exactly what it wrote.
  EXPECT_EQ(read_until(err.get(), "never"), "oops");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
  EXPECT_FALSE(status->success());
  // Reaped once; asking again gives the same status.
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->code, 7);

  // Start failures come back as errors from spawn_child itself, worded as the system message
  // followed by the errno in "(os error N)". A missing program and a missing working folder both
  // give ENOENT, number 2.
  auto missing = spawn_child(ChildCommand{.program = dir_ / "no-such-program", .args = {}, .cwd = std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto bad_cwd = spawn_child(ChildCommand{.program = QEL_FAKE_CLAUDE_EXE, .args = {}, .cwd = dir_ / "no-such-folder"});
  ASSERT_FALSE(bad_cwd);
  EXPECT_EQ(bad_cwd.error(), "No such file or directory (os error 2)");
}

TEST_F(ChildTest, ExitDescriptorBecomesReadableWhenTheChildExits) {
  auto child = spawn_child(fake("exit=3"));
  ASSERT_TRUE(child) << child.error();
  // The descriptor turns readable when the child exits. select with no timeout blocks until then,
  // and try_wait afterwards finds the status ready.
  auto fd = child->exit_descriptor();
  ASSERT_TRUE(fd) << fd.error();
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd->get(), &set);
  ASSERT_EQ(::select(fd->get() + 1, &set, nullptr, nullptr, nullptr), 1);
  auto status = child->try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 3);
}

}  // namespace
}  // namespace qel::platform
