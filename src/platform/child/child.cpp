/*
 * Starts a program with posix_spawn in a new process group of its own. Each standard stream is
 * inherited, bound to /dev/null, or joined to a pipe whose other end the returned Child keeps.
 * Every descriptor above 2 is closed in the child, SIGPIPE is reset to its default and no signal
 * is blocked. A Child owns the pid and its pipe ends: wait and try_wait reap the process once and
 * cache the status. Destruction or move-assignment closes the pipes and then, if the process is
 * unreaped, kills its group and waits.
 */
#include "platform/child/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

// Passed to posix_spawn, so the child gets this process's environment.
extern char** environ;

namespace qel::platform {
namespace {

// code is set only on a normal exit and signal only on death by a signal; the other field keeps
// its default.
ExitStatus status_of(int wstatus) {
  ExitStatus out;
  if (WIFEXITED(wstatus)) out.code = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) out.signal = WTERMSIG(wstatus);
  return out;
}

// Destroys only what was initialized, so every early return in spawn_child releases exactly those.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnAttrs() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

// The child's end of one standard stream: a new pipe (the parent keeps the other end),
// /dev/null, or nothing to do.
int plan_stream(posix_spawn_file_actions_t* actions, ChildStream kind, int target, UniqueFd& parent_end,
                UniqueFd& child_end) {
  switch (kind) {
    case ChildStream::Inherit:
      return 0;
    case ChildStream::Null:
      // Standard input opens read-only, outputs write-only; the open happens in the child during
      // the spawn.
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      // fds[0] reads, fds[1] writes; standard input reads in the child.
      if (target == 0) {
        child_end.reset(fds[0]);
        parent_end.reset(fds[1]);
      } else {
        parent_end.reset(fds[0]);
        child_end.reset(fds[1]);
      }
      // dup2 onto 0-2 clears close-on-exec on the copy; the original closes at exec.
      return posix_spawn_file_actions_adddup2(actions, child_end.get(), target);
    }
  }
  return 0;
}

}  // namespace

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self-move guard keeps reset() from closing the descriptor it is about to take back.
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // A negative value means no descriptor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A write to a pipe whose reader is gone then fails with EPIPE instead of ending this process.
// spawn_child resets the signal to its default in children.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// The source's pid becomes -1 so its destructor leaves the process alone.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(o.reaped_),
      status_(o.status_),
      stdin_(std::move(o.stdin_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // The process this object held is killed and reaped before it is replaced.
    discard();
    pid_ = std::exchange(o.pid_, -1);
    reaped_ = o.reaped_;
    status_ = o.status_;
    stdin_ = std::move(o.stdin_);
    stdout_ = std::move(o.stdout_);
    stderr_ = std::move(o.stderr_);
  }
  return *this;
}

Child::~Child() { discard(); }

void Child::discard() {
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // Errors are ignored here. Because pid_ becomes -1 afterwards, a second call does nothing to any
  // process.
  if (pid_ > 0 && !reaped_) (void)kill_and_wait();
  pid_ = -1;
}

Expected<UniqueFd, std::string> Child::exit_descriptor() const {
  // A pidfd is opened only while the pid is unreaped, because after reaping the number may name
  // another process.
  if (pid_ <= 0 || reaped_) return unexpected(std::string("the child was already reaped"));
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (fd < 0) return unexpected(os_error_text(errno));
  // pidfd_open gives a close-on-exec descriptor.
  return UniqueFd(fd);
}

void Child::kill_group() {
  if (pid_ <= 0 || reaped_) return;
  // The group's id is the child's pid (its own group since the spawn); while the child is not
  // reaped that id cannot name anything else.
  ::kill(-pid_, SIGKILL);
}

Expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (reaped_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return unexpected(std::string("no child"));
  int wstatus = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    // With WNOHANG, 0 means still running, so an empty optional is returned. EINTR is retried.
    if (r == 0) return std::optional<ExitStatus>();
    if (r == pid_) break;
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  reaped_ = true;
  status_ = status_of(wstatus);
  return std::optional<ExitStatus>(status_);
}

Expected<ExitStatus, std::string> Child::wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return unexpected(std::string("no child"));
  int wstatus = 0;
  for (;;) {
    if (::waitpid(pid_, &wstatus, 0) == pid_) break;
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
  reaped_ = true;
  status_ = status_of(wstatus);
  return status_;
}

Expected<ExitStatus, std::string> Child::kill_and_wait() {
  // SIGKILL goes to the whole group, so descendants that stayed in it die too.
  kill_group();
  return wait();
}

Expected<Child, std::string> spawn_child(const ChildCommand& command) {
  SpawnAttrs s;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return unexpected(os_error_text(rc));
  s.have_actions = true;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return unexpected(os_error_text(rc));
  s.have_attr = true;

  // The Child exists before the spawn so plan_stream stores the parent ends straight into it. On
  // failure it is destroyed with pid -1, which closes only those ends.
  Child child;
  // The child ends are closed when this function returns, after the spawn has duplicated them, so
  // this process holds only its own ends.
  UniqueFd child_in, child_out, child_err;
  int rc = plan_stream(&s.actions, command.in, 0, child.stdin_, child_in);
  if (rc == 0) rc = plan_stream(&s.actions, command.out, 1, child.stdout_, child_out);
  if (rc == 0) rc = plan_stream(&s.actions, command.err, 2, child.stderr_, child_err);
  if (rc == 0 && command.cwd) rc = posix_spawn_file_actions_addchdir_np(&s.actions, command.cwd->c_str());
  // Only 0-2 reach the child, whether or not this process marked its other descriptors
  // close-on-exec.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  if (rc != 0) return unexpected(os_error_text(rc));

  // The empty mask unblocks every signal in the child; defaults undoes ignore_sigpipe there.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&mask);
  rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group id 0 makes the child lead a new group whose id is its pid, which kill_group relies on.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &mask);
  if (rc != 0) return unexpected(os_error_text(rc));

  const std::string prog = command.program.string();
  std::vector<char*> argv;
  // argv[0] is the program path; the strings outlive the call, and const_cast only meets
  // posix_spawn's signature.
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn takes the path as given, with no PATH search.
  rc = ::posix_spawn(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return unexpected(os_error_text(rc));
  child.pid_ = pid;
  return child;
}

}  // namespace qel::platform
