/*
 * Helpers for tests that run the server as a separate process. They locate the server executables,
 * keep a temporary directory to write fixture files into, and start a Child with a controlled
 * environment. A Child's stdout and stderr go to files that out() and err() read back at any time.
 * wait and wait_for_log poll the process without blocking, and store its exit status once seen,
 * after which signal and the destructor leave it alone. free_port and HttpExchange talk to the
 * child over IPv4 loopback using blocking sockets.
 */
#include "spawn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qel::app::testing_support {
namespace fs = std::filesystem;

namespace {

// If the variable is set, the executable is looked up under it at the given relative path.
// Otherwise the fallback is used.
fs::path from_env_or(const char* var, const char* rel, const char* fallback) {
  if (const char* bin = std::getenv(var)) return fs::path(bin) / rel;
  return fallback;
}

// Reads the whole file in binary mode. A file that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

fs::path server_exe() {
  return from_env_or("QEL_BINARY_DIR", "src/server/app/qel-server", QEL_SERVER_EXE);
}

fs::path server_test_routes_exe() {
  return from_env_or("QEL_BINARY_DIR", "src/server/app/qel-server-test-routes", QEL_SERVER_TEST_ROUTES_EXE);
}

// The name combines the process id with a counter shared across the process, so parallel test
// processes and several directories in one process get distinct paths. Any leftover with the same
// name is removed first.
TempDir::TempDir() {
  static std::atomic<int> n{0};
  path_ = fs::temp_directory_path() /
          ("qel-app-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

// Uses the error_code overload so that a failed removal cannot throw from the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Creates any missing parent directories and overwrites an existing file.
void TempDir::write(const std::string& rel, const std::string& text) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void TempDir::write_minimal_install() const {
  write("config/weights.toml", "[chart]\nserver_refresh_ms = 100\n");
  write("config/probabilities.toml", "");
  write("ui/index.html", "<p>index</p>");
}

Child::Child(const fs::path& exe, const std::vector<std::string>& args,
             const std::map<std::string, std::optional<std::string>>& env, const fs::path& cwd) {
  // The child sees only this base environment, plus ASAN_OPTIONS if set and the caller's entries.
  // No other parent variable is passed on.
  std::map<std::string, std::optional<std::string>> vars = {
      {"PATH", std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
      {"NO_COLOR", "1"},
      {"QEL_OFFLINE", "1"},
  };
  if (const char* asan = std::getenv("ASAN_OPTIONS")) vars["ASAN_OPTIONS"] = asan;
  // Caller entries replace base ones. A nullopt value removes a variable, because unset values are
  // skipped below.
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) {
    if (v) env_strings.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {exe.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The paths are built before the fork, so the child only opens, duplicates descriptors, changes
  // directory and calls execve.
  const std::string out_path = (files_.path() / "stdout").string();
  const std::string err_path = (files_.path() / "stderr").string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Any failure in the child ends it with status 127 through _exit, which skips the copied
    // parent's destructors and exit handlers.
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

// A child whose status was never seen is killed and reaped, so no process outlives its Child.
Child::~Child() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// Polls every 10 ms. A normal exit gives its exit code, and a signal gives 128 plus the signal
// number: SIGKILL (9) gives 137. On timeout the child is killed and reaped, -1 is stored, and
// nullopt is returned. Later calls then return -1.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls the stderr file for the text every 10 ms. If the process has exited, one last check
// decides. Returns false on timeout without killing the child.
bool Child::wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (err().find(text) != std::string::npos) return true;
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (status_) return err().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Does nothing once the status is known, so a pid that has already been reaped is never signalled.
void Child::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

std::string Child::out() const { return slurp(files_.path() / "stdout"); }
std::string Child::err() const { return slurp(files_.path() / "stderr"); }

// Binding port 0 lets the kernel choose a free loopback port, which is read back before the socket
// is closed. Another process may take the port before it is used, which is why the start helpers
// retry.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Connects and sends the whole request at once. A failed connect leaves fd_ at -1, so every read
// returns false and nothing is collected.
HttpExchange::HttpExchange(std::uint16_t port, const std::string& method, const std::string& target,
                           const std::string& extra_headers) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A 20-second receive timeout makes a silent server end the reads instead of hanging the test.
  timeval tv{20, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Each line in extra_headers must end with CRLF. Connection: close lets read_all stop when the
  // server closes the connection.
  const std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\n" + extra_headers + "Connection: close\r\n\r\n";
  ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
}

HttpExchange::~HttpExchange() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpExchange::read_some() {
  if (fd_ < 0) return false;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // Zero means the peer closed. A negative value is an error or the receive timeout.
  if (n <= 0) return false;
  got_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Returns true as soon as the text has been received. Returns false if the connection ends first
// without it.
bool HttpExchange::read_until(const std::string& text) {
  while (got_.find(text) == std::string::npos) {
    if (!read_some()) return got_.find(text) != std::string::npos;
  }
  return true;
}

// Returns everything received, with the status line and headers still in place.
std::string HttpExchange::read_all() {
  while (read_some()) {
  }
  return got_;
}

std::string http_exchange(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& extra_headers) {
  HttpExchange x(port, method, target, extra_headers);
  return x.read_all();
}

}  // namespace qel::app::testing_support
