// The server program at the edges of its start-up and its resources: settings files that are
// not regular files, a shutdown signal the moment it listens, and a crowd of connections under
// a low limit of open files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "spawn.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::TempDir;
using ::testing::HasSubstr;

using Env = std::map<std::string, std::optional<std::string>>;

class SpawnedLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_minimal_install();
  }
  std::vector<std::string> args(std::uint16_t port) const {
    return {"--config-dir", (dir_ / "config").string(), "--ui-dir", (dir_ / "ui").string(),
            "--data-dir",   (dir_ / "data").string(),   "--footprint", (dir_ / "fp.json").string(),
            "--upstream",   "http://127.0.0.1:9/",      "--port", std::to_string(port)};
  }
  TempDir dir_;
};

// A connected loopback socket with a read time limit, -1 when it cannot connect.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends a request on a kept-alive connection and reads until its answer's body has come (the
// answers here are short and end with "}").
std::string round_trip(int fd, const std::string& request) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos || got.back() != '}') {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A FIFO (or a folder) in place of a settings file is refused like a missing file, at once: it
// is never opened, so start-up does not wait for a writer.
TEST_F(SpawnedLimits, ASettingsFileThatIsNotARegularFileIsNotFound) {
  const auto cfg = dir_ / "config";
  for (const char* name : {"weights.toml", "probabilities.toml"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove(cfg / name);
    ASSERT_EQ(::mkfifo((cfg / name).c_str(), 0600), 0);
    Child server(testing_support::server_exe(), args(0), Env{}, dir_.path());
    EXPECT_EQ(server.wait(20s), 2);
    EXPECT_THAT(server.err(), HasSubstr("ERROR config file not found path=" + (cfg / name).string() + "\n"));
    std::filesystem::remove(cfg / name);
    dir_.write("config/" + std::string(name), "");
  }
  std::filesystem::remove(cfg / "weights.toml");
  std::filesystem::create_directory(cfg / "weights.toml");
  Child server(testing_support::server_exe(), args(0), Env{}, dir_.path());
  EXPECT_EQ(server.wait(20s), 2);
  EXPECT_THAT(server.err(), HasSubstr("ERROR config file not found path=" + (cfg / "weights.toml").string() + "\n"));
}

// The "listening" line promises that Ctrl+C drains: a signal sent the moment it appears ends
// the server with 0, every time.
TEST_F(SpawnedLimits, SigintTheMomentItListensEndsWith0) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Child server(testing_support::server_exe(), args(0), Env{}, dir_.path());
    // Looks for the line as fast as it can, to land the signal right after it.
    const auto until = std::chrono::steady_clock::now() + 20s;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() < until) {
      seen = server.err().find("qel-server listening") != std::string::npos;
    }
    ASSERT_TRUE(seen);
    server.signal(SIGINT);
    EXPECT_EQ(server.wait(20s), 0);
  }
}

// Under a low limit of open files, a crowd of idle connections does not take the descriptors
// the server's own files need: accepting pauses (one WARN), and a position event sent on a
// connection opened before the crowd is still recorded.
TEST_F(SpawnedLimits, ACrowdOfConnectionsLeavesDescriptorsForTheJournal) {
  const std::filesystem::path prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << "prlimit is not installed";
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 1024) GTEST_SKIP() << "this process may not open enough files";
  rlimit raised = own;
  raised.rlim_cur = own.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &raised);

  std::optional<Child> server;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !port; ++attempt) {
    const std::uint16_t p = testing_support::free_port();
    std::vector<std::string> a = {"--nofile=256", testing_support::server_exe().string()};
    for (auto& x : args(p)) a.push_back(x);
    server.emplace(prlimit, a, Env{}, dir_.path());
    if (server->wait_for_log("qel-server listening")) port = p;
  }
  ASSERT_NE(port, 0);
  const int kept = connect_to(port);
  ASSERT_GE(kept, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  EXPECT_THAT(round_trip(kept, "GET /api/health HTTP/1.1\r\n" + host + "\r\n"), HasSubstr("200 OK"));

  std::vector<int> crowd;
  for (int i = 0; i < 300; ++i) {
    int fd = connect_to(port);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_TRUE(server->wait_for_log("WARN accepting paused"));

  const std::string body =
      R"({"position_id":"p1","kind":"opened","instrument":"","direction":"long","attempt":"first","stop":64000})";
  const std::string answer =
      round_trip(kept, "POST /api/positions HTTP/1.1\r\n" + host +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(answer, HasSubstr("\"recorded\":true"));

  for (int fd : crowd) ::close(fd);
  ::close(kept);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(20s), 0);
  const std::string err = server->err();
  std::size_t warns = 0;
  for (std::size_t at = 0; (at = err.find("WARN accepting paused", at)) != std::string::npos; ++at) ++warns;
  EXPECT_EQ(warns, 1u) << err;
  ::setrlimit(RLIMIT_NOFILE, &own);
}

}  // namespace
}  // namespace qel::app
