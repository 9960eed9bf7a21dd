// Order execution in the running program: the runtime opt-in lives only as long as the process,
// orders reach the venue stand-in only once armed, and the venues' URL overrides may only name
// this computer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include "spawn.h"
#include "support/standin_process.h"

namespace qel::app {
namespace {

using testing_support::Child;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

// Sends a JSON body with an exact Content-Length and asks for Connection: close, so that reading
// the answer ends when the server closes. Returns the raw answer, headers included.
std::string post_json(std::uint16_t port, const std::string& target, const std::string& body) {
  return testing_support::http_exchange(port, "POST", target,
                                        "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The venue stand-in's log of order requests (its control route, plain HTTP).
std::string venue_log(int port) { return testing_support::http_exchange(static_cast<std::uint16_t>(port), "GET", "/_ctl/log"); }

// Counts matches, overlapping ones too, because each search resumes one character past the
// previous match.
int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class ExecutionSpawned : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config/weights.toml",
               "[chart]\nserver_refresh_ms = 100\n\n[safety]\nmode = \"live\"\nexecution_venue = \"bitunix\"\n");
    dir_.write("config/probabilities.toml", "");
    dir_.write("ui/index.html", "<p>index</p>");
    // The temporary directory is the child's working directory, because start passes dir_.path()
    // as cwd. That is where this .env is found.
    dir_.write(".env", "BITUNIX_API_KEY=bitunix-key-spawned\nBITUNIX_API_SECRET=SPAWNEDSECRETzz\n");
  }
  std::vector<std::string> args(std::uint16_t port) const {
    return {"--config-dir", (dir_ / "config").string(), "--ui-dir", (dir_ / "ui").string(), "--data-dir",
            (dir_ / "data").string(), "--footprint", (dir_ / "fp.json").string(), "--upstream", upstream_.base(),
            "--port", std::to_string(port)};
  }
  // Tries up to five ports, because free_port only finds a port that was free a moment ago. A
  // child that never logs that it is listening is reset, and its destructor kills it. Returns
  // nullopt after five failures.
  std::optional<std::uint16_t> start(std::optional<Child>& server, Env env) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = testing_support::free_port();
      server.emplace(testing_support::server_exe(), args(port), env, dir_.path());
      if (server->wait_for_log("qel-server listening")) return port;
      server.reset();
    }
    return std::nullopt;
  }

  TempDir dir_;
  qel::test::StandIn upstream_;
  qel::test::StandIn venue_{{"--key", "bitunix-key-spawned=SPAWNEDSECRETzz"}, "tools/venue-standin/standin.py"};
};

TEST_F(ExecutionSpawned, ArmingLastsOnlyAsLongAsTheProcess) {
  ASSERT_GT(venue_.port(), 0);
  const Env env = {{"QEL_BITUNIX_URL", venue_.base()}};
  const std::string order = R"({"side":"long","price":65000,"notional":650,"client_id":"tp-1"})";
  std::optional<Child> server;
  auto port = start(server, env);
  ASSERT_TRUE(port);
  // Live mode alone is not enough. Without the runtime opt-in the order is refused, and nothing
  // reaches the venue log.
  EXPECT_THAT(post_json(*port, "/api/order", order),
              HasSubstr("Execution was blocked. Safety mode is live but this process has no runtime opt-in. Execution "
                        "needs both."));
  EXPECT_EQ(count_of(venue_log(venue_.port()), "place_order"), 0);
  const std::string armed = post_json(*port, "/api/execution/arm", R"({"armed":true})");
  EXPECT_THAT(armed, HasSubstr(R"("armed":true)"));
  EXPECT_THAT(armed, HasSubstr(R"("effective":true)"));
  const std::string sent = post_json(*port, "/api/order", order);
  // Once armed, the single rung is accepted by the venue at the overridden URL.
  EXPECT_THAT(sent, HasSubstr("1 of 1 rungs were accepted on Bitunix live (" + venue_.base() + ")."));
  const std::string log = venue_log(venue_.port());
  EXPECT_EQ(count_of(log, "/api/v1/futures/trade/place_order"), 1);
  // The venue receives the client id with its hyphen dropped: tp-1 becomes tp1.
  EXPECT_THAT(log, HasSubstr(R"(\"clientId\":\"tp1\")"));
  EXPECT_THAT(log, Not(HasSubstr(R"("signature_ok":false)")));
  EXPECT_THAT(log, HasSubstr(R"("signature_ok":true)"));
  const std::string status = testing_support::http_exchange(*port, "GET", "/api/execution");
  EXPECT_THAT(status, HasSubstr(R"("host":")" + venue_.base() + "\""));
  // The status shows the key only as its first four and last four characters around a separator,
  // never in full.
  EXPECT_THAT(status, HasSubstr("bitu\xE2\x80\xA6" "wned"));
  // SIGINT ends the server with exit code 0. The arming warning appears exactly once in its
  // stderr.
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0);
  EXPECT_EQ(count_of(server->err(), "WARN LIVE EXECUTION ARMED by the operator"), 1);
  const std::string first_err = server->err();

  // Reusing the optional destroys the old Child first. Its status is already known, so its
  // destructor sends no signal.
  port = start(server, env);
  ASSERT_TRUE(port);
  EXPECT_THAT(testing_support::http_exchange(*port, "GET", "/api/execution"), HasSubstr(R"({"armed":false)"));
  EXPECT_THAT(post_json(*port, "/api/order", order), HasSubstr("Execution was blocked."));
  // The count is still one: the second process started unarmed and sent nothing to the venue.
  EXPECT_EQ(count_of(venue_log(venue_.port()), "/api/v1/futures/trade/place_order"), 1);
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(), 0);
  // Neither run's stderr may contain the key or the secret from the .env.
  for (const std::string& err : {first_err, server->err()}) {
    EXPECT_THAT(err, Not(HasSubstr("SPAWNEDSECRETzz")));
    EXPECT_THAT(err, Not(HasSubstr("bitunix-key-spawned")));
  }
}

TEST_F(ExecutionSpawned, OverridesMayOnlyNameThisComputer) {
  for (const auto& [variable, value] : std::vector<std::pair<std::string, std::string>>{
           {"QEL_BITUNIX_URL", "http://10.0.0.1"},
           {"QEL_BLOFIN_URL", "http://127.0.0.1.example.com"},
           {"QEL_BLOFIN_DEMO_URL", "ftp://127.0.0.1"}}) {
    // Port 9 is never used. Each override to another host is expected to end the process with exit
    // code 2 before it listens.
    Child server(testing_support::server_exe(), args(9), Env{{variable, value}}, dir_.path());
    EXPECT_EQ(server.wait(), 2) << variable;
    EXPECT_THAT(server.err(), HasSubstr("ERROR " + variable +
                                        " may only name this computer (127.0.0.1, [::1] or localhost); it exists "
                                        "for tests."));
  }
}

}  // namespace
}  // namespace qel::app
