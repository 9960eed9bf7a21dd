#pragma once
// The one way this program starts other programs: posix_spawn of a child that gets only the
// standard streams (0-2, each inherited, /dev/null or a new pipe), its own process group, SIGPIPE
// at its default (this process ignores it, and an ignored signal survives exec) and an empty
// signal mask. The parent's pipe ends carry
// close-on-exec, so no other child inherits them.
//
// "Kill" is SIGKILL to the child's whole group (grandchildren included), and a kill is always
// followed by reaping the child. A Child dropped while its process runs is killed and reaped,
// so no zombie stays behind.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/expected.h"

namespace qel::platform {

// A file descriptor closed when it goes out of scope; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What a standard stream of the child is.
enum class ChildStream { Inherit, Null, Pipe };

struct ChildCommand {
  std::filesystem::path program;   // run as given (no PATH search)
  std::vector<std::string> args;   // without the program's name, which is argv[0]
  std::optional<std::filesystem::path> cwd;
  ChildStream in = ChildStream::Inherit;
  ChildStream out = ChildStream::Inherit;
  ChildStream err = ChildStream::Inherit;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Still running (not reaped): the group is killed and the child reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The parent's end of a piped stream; taken once (later calls, and streams that are not
  // pipes, give an empty descriptor).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // A descriptor that becomes readable when the child has exited (pidfd); for waiting on an
  // event loop, after which try_wait reaps.
  Expected<UniqueFd, std::string> exit_descriptor() const;

  // SIGKILL to the child's process group. Does not reap; follow it with wait or try_wait.
  // Nothing happens once the child was reaped.
  void kill_group();
  // Reaps the child when it has exited; none while it runs. The status is kept, so a later
  // call gives it again.
  Expected<std::optional<ExitStatus>, std::string> try_wait();
  // Waits until the child exits and reaps it.
  Expected<ExitStatus, std::string> wait();
  // kill_group, then wait.
  Expected<ExitStatus, std::string> kill_and_wait();

 private:
  friend Expected<Child, std::string> spawn_child(const ChildCommand& command);
  Child() = default;
  void discard();

  pid_t pid_ = -1;
  bool reaped_ = false;
  ExitStatus status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts the child. The failure text is the system's ("No such file or directory (os error 2)").
Expected<Child, std::string> spawn_child(const ChildCommand& command);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Ignores SIGPIPE in this process (a write to a closed pipe or socket then fails with EPIPE
// instead of ending the process). Children get it back at its default.
void ignore_sigpipe();

}  // namespace qel::platform
