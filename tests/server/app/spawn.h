#pragma once
// Runs the server program as a child process with a clean environment, its output in files,
// and a small HTTP/1.1 client over a plain loopback socket.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::app::testing_support {

std::filesystem::path server_exe();
std::filesystem::path server_test_routes_exe();

// A fresh directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }
  void write(const std::string& rel, const std::string& text) const;
  // The least a server needs to start: weights (a fast chart refresh), probabilities and a page.
  void write_minimal_install() const;

 private:
  std::filesystem::path path_;
};

class Child {
 public:
  // Starts `exe` with `args`; the environment holds only PATH, NO_COLOR=1, QEL_OFFLINE=1 and
  // `env` (a value of none removes a variable). The working directory is `cwd`.
  Child(const std::filesystem::path& exe, const std::vector<std::string>& args,
        const std::map<std::string, std::optional<std::string>>& env, const std::filesystem::path& cwd);
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or none when it has not ended within `limit` (then it is killed).
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until standard error holds `text`; false when the child ended or time ran out first.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void signal(int sig);

  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir files_;
};

// A port that was free a moment ago.
std::uint16_t free_port();

// One request with "Connection: close" on its own connection, read as it comes.
class HttpExchange {
 public:
  HttpExchange(std::uint16_t port, const std::string& method, const std::string& target,
               const std::string& extra_headers = "");
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Reads until what came holds `text`; false when the connection ended first.
  bool read_until(const std::string& text);
  // Reads to the end and returns everything that came.
  std::string read_all();

 private:
  bool read_some();
  int fd_ = -1;
  std::string got_;
};

// Sends one request with "Connection: close" and returns everything the server sent.
std::string http_exchange(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::string& extra_headers = "");

}  // namespace qel::app::testing_support
