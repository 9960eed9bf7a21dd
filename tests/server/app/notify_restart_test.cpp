// The notification set-up survives a restart of the program: routes, credentials (protected),
// a channel confirmed through the Telegram stand-in, and the night mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "server/app/spawn.h"
#include "support/standin_process.h"

namespace qel::app {
namespace {

using testing_support::Child;
using testing_support::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// One request with a JSON body; the whole answer.
std::string exchange(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "") {
  // Connects over IPv4 loopback with a 30-second receive timeout, so a server that hangs fails the
  // read instead of blocking the test forever.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A failed connect returns an empty string, which fails any later status comparison or search.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  // Only POST gets a content type and length. Other methods send the default empty body.
  if (method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  // Reads until the peer closes the connection, as Connection: close asks, or until the receive
  // times out.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto at = got.find("\r\n\r\n");
  // Keeps only the status line, a newline and the body, dropping all headers. For example,
  // "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{}" becomes "HTTP/1.1 200 OK\n{}". An answer with no blank
  // line is returned whole.
  return at == std::string::npos ? got : got.substr(0, got.find("\r\n")) + "\n" + got.substr(at + 4);
}

class NotifyRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_minimal_install();
  }
  std::optional<std::uint16_t> start(std::optional<Child>& server) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = testing_support::free_port();
      std::vector<std::string> args = {"--config-dir", (dir_ / "config").string(), "--ui-dir", (dir_ / "ui").string(),
                                       "--data-dir",   (dir_ / "data").string(),   "--footprint",
                                       (dir_ / "fp.json").string(), "--upstream", upstream_.base(),
                                       "--port", std::to_string(port)};
      server.emplace(testing_support::server_exe(), args,
                     Env{{"XDG_CONFIG_HOME", (dir_ / "xdg").string()}, {"QEL_TELEGRAM_URL", notify_.base()}},
                     dir_.path());
      if (server->wait_for_log("qel-server listening")) return port;
      server.reset();
    }
    return std::nullopt;
  }

  TempDir dir_;
  test::StandIn upstream_;
  test::StandIn notify_{{}, "tools/notify-standin/standin.py"};
};

TEST_F(NotifyRestart, SetUpIsKeptAcrossARestart) {
  ASSERT_GT(notify_.port(), 0);
  std::optional<Child> server;
  auto port = start(server);
  ASSERT_TRUE(port) << (server ? server->err() : "");
  // Before anything is stored, the channel list already reports the dpapi protection.
  EXPECT_NE(exchange(*port, "GET", "/api/notify/channels").find(R"("protection":"dpapi")"), std::string::npos);
  EXPECT_EQ(exchange(*port, "POST", "/api/notify/credentials",
                     R"({"channel":"telegram","values":{"QEL_NOTIFY_TELEGRAM_TOKEN":"123:abc","QEL_NOTIFY_TELEGRAM_CHAT":"42"}})"),
            "HTTP/1.1 200 OK\n{\"ok\":true,\"protection\":\"dpapi\"}");
  // Both the stored credentials file and the vault key file must have mode 0600, meaning only the
  // owner can read and write them.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "data/notify-credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "xdg/qel/vault.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream vault(dir_ / "data/notify-credentials");
  const std::string stored((std::istreambuf_iterator<char>(vault)), {});
  // The stored file names its protection but must not contain the token in plain text.
  EXPECT_NE(stored.find("\"dpapi\""), std::string::npos);
  EXPECT_EQ(stored.find("123:abc"), std::string::npos);

  EXPECT_NE(exchange(*port, "POST", "/api/notify/channels",
                     R"({"enabled":true,"routes":{"auto-risk":["telegram"]},"ntfy_priority":5})")
                .find("HTTP/1.1 200"),
            std::string::npos);
  EXPECT_EQ(exchange(*port, "POST", "/api/notify/test", R"({"channel":"telegram"})"),
            "HTTP/1.1 200 OK\n{\"ok\":true,\"channel\":\"telegram\"}");
  // Asking for verification sends a code to the channel. The answer gives it 600 seconds.
  EXPECT_NE(exchange(*port, "POST", "/api/notify/verify", R"({"channel":"telegram"})").find("\"expires_in_s\":600"),
            std::string::npos);
  // The code as the stand-in received it.
  const std::string log = exchange(static_cast<std::uint16_t>(notify_.port()), "GET", "/_ctl/log");
  EXPECT_NE(log.find(R"(\"text\":\"Tessaly test alert\\nIf you are reading this, this channel works.\")"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("User-Agent"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Confirmation code ([0-9]{6})"))) << log;
  EXPECT_EQ(exchange(*port, "POST", "/api/notify/verify/confirm",
                     R"({"channel":"telegram","code":")" + m[1].str() + R"("})"),
            "HTTP/1.1 200 OK\n{\"ok\":true,\"channel\":\"telegram\"}");
  EXPECT_NE(exchange(*port, "POST", "/api/notify/night", R"({"night":true})").find(R"("night":true)"),
            std::string::npos);
  // A Discord webhook at a closed port: the failure names no part of its path.
  const std::string hook = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/api/webhooks/9/HOOKSECRET";
  exchange(*port, "POST", "/api/notify/credentials",
           R"({"channel":"discord","values":{"QEL_NOTIFY_DISCORD_WEBHOOK":")" + hook + R"("}})");
  const std::string failed = exchange(*port, "POST", "/api/notify/test", R"({"channel":"discord"})");
  EXPECT_NE(failed.find("HTTP/1.1 502"), std::string::npos) << failed;
  EXPECT_NE(failed.find("Discord could not be reached: "), std::string::npos) << failed;
  EXPECT_EQ(failed.find("HOOKSECRET"), std::string::npos);
  EXPECT_EQ(exchange(*port, "GET", "/api/notify/channels").find("HOOKSECRET"), std::string::npos);
  // SIGTERM ends the server with exit code 0. Its stderr must hold neither the webhook path nor
  // the Telegram token.
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(server->err().find("HOOKSECRET"), std::string::npos);
  EXPECT_EQ(server->err().find("123:abc"), std::string::npos);

  // A second process over the same directories must find the settings, the verified channel, the
  // protection and night mode as they were left.
  std::optional<Child> again;
  port = start(again);
  ASSERT_TRUE(port);
  const std::string status = exchange(*port, "GET", "/api/notify/channels");
  EXPECT_NE(status.find(R"("settings":{"enabled":true,"routes":{"auto-risk":["telegram"]},"ntfy_priority":5,"verified":{"telegram":)"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("protection":"dpapi")"), std::string::npos);
  const auto tg = status.find(R"({"id":"telegram")");
  ASSERT_NE(tg, std::string::npos);
  // The Telegram entry is cut off at the ntfy entry so that these checks cannot match another
  // channel. If no ntfy entry follows, the slice runs to the end of the text.
  const std::string telegram = status.substr(tg, status.find(R"({"id":"ntfy")") - tg);
  EXPECT_NE(telegram.find(R"("configured":true)"), std::string::npos) << telegram;
  EXPECT_NE(telegram.find(R"("verified":true,"awaiting_code":false)"), std::string::npos) << telegram;
  EXPECT_NE(telegram.find(R"("source":"panel")"), std::string::npos);
  EXPECT_NE(exchange(*port, "GET", "/api/notify/night").find(R"({"night":true})"), std::string::npos);
  // The notification feed of the new process starts empty, with latest at 0.
  EXPECT_NE(exchange(*port, "GET", "/api/notifications?since=0").find(R"({"latest":0,"notifications":[],"sounds":[)"),
            std::string::npos);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0);
}

// No port or upstream is passed, because the override check is expected to end the process with
// exit code 2 before it listens.
TEST_F(NotifyRestart, AnOverrideToAnotherComputerEndsWith2) {
  std::vector<std::string> args = {"--config-dir", (dir_ / "config").string(), "--ui-dir", (dir_ / "ui").string(),
                                   "--data-dir", (dir_ / "data").string(), "--footprint", (dir_ / "fp.json").string()};
  Child server(testing_support::server_exe(), args, Env{{"QEL_RESEND_URL", "https://api.resend.com"}}, dir_.path());
  EXPECT_EQ(server.wait(), 2);
  EXPECT_NE(server.err().find("QEL_RESEND_URL may only name this computer"), std::string::npos) << server.err();
}

}  // namespace
}  // namespace qel::app
