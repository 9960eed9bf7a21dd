#pragma once
// Child processes for tests that run the real programs: the Python stand-in of the data server
// and the server binary, plus a blocking HTTP exchange over our own client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http_client/http_client.h"
#include "support/standin_process.h"

extern char** environ;

namespace qel::upstream::test {

inline bool python_jwt_available() {
  return std::system("/usr/bin/python3 -c 'import jwt, cryptography' >/dev/null 2>&1") == 0;
}

// The server program of this build, or empty when it has not been built.
inline std::filesystem::path server_binary() {
  const char* bin = std::getenv("QEL_BINARY_DIR");
  if (!bin) return {};
  std::filesystem::path p = std::filesystem::path(bin) / "src/server/app/qel-server";
  return std::filesystem::exists(p) ? p : std::filesystem::path();
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using qel::test::StandIn;

// The server binary with a clean environment (PATH, NO_COLOR, QEL_OFFLINE, the sanitizer's
// options and `env`), its output in files of `dir`.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const std::filesystem::path& dir)
      : out_(dir / "server.out"), err_(dir / "server.err") {
    std::map<std::string, std::string> vars = {{"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"}, {"QEL_OFFLINE", "1"}};
    if (const char* asan = std::getenv("ASAN_OPTIONS")) vars["ASAN_OPTIONS"] = asan;
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<std::string> argv_strings = {server_binary().string()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> argv, envp;
      for (auto& s : argv_strings) argv.push_back(s.data());
      argv.push_back(nullptr);
      for (auto& s : env_strings) envp.push_back(s.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string err() const { return slurp(err_); }
  // The exit status, or none when it has not ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }
  // Waits until the log holds `text`; false when the program ended or time ran out first.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (err().find(text) != std::string::npos) return true;
      if (wait(std::chrono::milliseconds(0))) return err().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// One request through our own client on a private loop; the reply or the failure text.
struct Exchange {
  boost::asio::io_context ioc;
  std::shared_ptr<platform::HttpClient> http = platform::HttpClient::create(ioc.get_executor(), {}).value();

  platform::HttpReply operator()(std::string method, std::string url, platform::HeaderList headers = {},
                                 std::string body = {}) {
    platform::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    std::optional<Expected<platform::HttpReply, platform::HttpFailure>> out;
    boost::asio::co_spawn(
        ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await http->send(std::move(r))); },
        boost::asio::detached);
    ioc.restart();
    ioc.run();
    if (!*out) return platform::HttpReply{0, {}, out->error().text};
    return std::move(**out);
  }
};

}  // namespace qel::upstream::test

#include <netinet/in.h>
#include <sys/socket.h>

namespace qel::upstream::test {

// A loopback port that was free a moment ago.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Runs a shell command and gives what it printed on standard output.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace qel::upstream::test
