// The server program as the operator runs it: exit statuses and start-up messages, serving on a
// port, and a shutdown signal during requests in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "spawn.h"
#include "support/http_stub.h"
#include "support/source_dir.h"

namespace qel::app {
namespace {

using namespace std::chrono_literals;
using testing_support::Child;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::optional<std::string>>;

class Spawned : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_minimal_install();
  }
  std::vector<std::string> base_args() const {
    return {"--config-dir", (dir_ / "config").string(), "--ui-dir", (dir_ / "ui").string(),
            "--data-dir", (dir_ / "data").string(), "--footprint", (dir_ / "fp.json").string()};
  }
  // Runs to the end; returns the status (-1 when it did not end in time).
  int run(std::vector<std::string> extra, Env env = {}) {
    std::vector<std::string> args = base_args();
    args.insert(args.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(testing_support::server_exe(), args, env, dir_.path());
    return child_->wait().value_or(-1);
  }
  std::string err() const { return child_->err(); }
  // A client-mode server listening on a free port (a few tries, in case another process takes
  // the port first); the port, or none when it never listened.
  std::optional<std::uint16_t> listening(std::optional<Child>& server, const std::filesystem::path& exe,
                                         const std::string& upstream) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::uint16_t port = testing_support::free_port();
      std::vector<std::string> args = base_args();
      args.insert(args.end(), {"--upstream", upstream, "--port", std::to_string(port)});
      server.emplace(exe, args, Env{}, dir_.path());
      if (server->wait_for_log("qel-server listening")) return port;
      server.reset();
    }
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<Child> child_;
};

TEST_F(Spawned, HelpPrintsTheUsageAndEndsWith0) {
  EXPECT_EQ(run({"--help", "--bogus"}), 0);
  EXPECT_EQ(child_->out(),
            "qel-server [--port N] [--config-dir DIR] [--ui-dir DIR]" + std::string(22, ' ') +
                "[--data-dir DIR] [--footprint FILE] [--upstream URL]\n"
                "qel-server --data-dir DIR --rebuild-sentiment [--out DIR] [--check N] [--from YYYY-MM-DD]\n");
}

TEST_F(Spawned, ArgumentRefusalsEndWith2BeforeAnythingElse) {
  EXPECT_EQ(run({"--bogus", "--help"}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR unknown argument \"--bogus\"\n"));
  EXPECT_EQ(child_->out(), "");
  EXPECT_EQ(run({"--port", "65536"}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR --port needs a number\n"));
  EXPECT_THAT(err(), Not(HasSubstr("footprint source")));
}

TEST_F(Spawned, SettingsFilesMustExistAndParse) {
  const std::string cfg = (dir_ / "config").string();
  const std::string hint = "ERROR run `python tools/config_tool.py seed` if probabilities.toml is missing\n";

  std::filesystem::remove(dir_ / "config/probabilities.toml");
  EXPECT_EQ(run({}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR config file not found path=" + cfg + "/probabilities.toml\n"));
  EXPECT_THAT(err(), HasSubstr(hint));

  std::filesystem::remove(dir_ / "config/weights.toml");
  EXPECT_EQ(run({}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR config file not found path=" + cfg + "/weights.toml\n"));
  EXPECT_THAT(err(), HasSubstr(hint));
  EXPECT_THAT(err(), Not(HasSubstr("probabilities.toml\n")));

  dir_.write("config/weights.toml", "[chart\n");
  dir_.write("config/probabilities.toml", "");
  EXPECT_EQ(run({}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR config file does not parse path=" + cfg + "/weights.toml e=invalid TOML: "));

  // An option takes the next argument whatever it is: the configuration directory "--port".
  EXPECT_EQ(run({"--config-dir", "--port", "8080"}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR unknown argument \"8080\"\n"));
  EXPECT_EQ(run({"--config-dir", "--port"}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR config file not found path=--port/weights.toml\n"));
}

TEST_F(Spawned, WithoutUpstreamTheSharedStateAndBackgroundWorkComeFirstThen1) {
  for (const Env& env : {Env{}, Env{{"QEL_UPSTREAM", ""}}}) {
    EXPECT_EQ(run({}, env), 1);
    const std::string e = err();
    const auto offline = e.find("INFO offline: background work that would leave this machine is not started");
    const auto refusal = e.find(
        "ERROR this is a client build and --upstream was not given; it has no local history to serve and "
        "no tenant of its own\n");
    ASSERT_NE(offline, std::string::npos) << e;
    ASSERT_NE(refusal, std::string::npos) << e;
    EXPECT_LT(offline, refusal);
    EXPECT_THAT(e, HasSubstr("ERROR risk bracket table missing \xE2\x80\x94 run `python "
                             "scripts/fetch-binance-brackets.py` path=" + dir_.path().string() +
                             "/reference/binance-brackets.json\n"));
    EXPECT_THAT(e, HasSubstr("ERROR position sizing will refuse every request until it is present\n"));
  }
}

TEST_F(Spawned, LogOutputFollowsTheEnvironment) {
  EXPECT_EQ(run({"--bogus"}, {{"NO_COLOR", ""}}), 2);
  EXPECT_THAT(err(), HasSubstr("\x1b["));
  EXPECT_EQ(run({"--bogus"}, {{"NO_COLOR", std::nullopt}}), 2);
  EXPECT_THAT(err(), HasSubstr("\x1b["));
  EXPECT_EQ(run({"--bogus"}), 2);
  EXPECT_THAT(err(), Not(HasSubstr("\x1b")));

  EXPECT_EQ(run({}, {{"SPDLOG_LEVEL", "qel_server=error"}}), 1);
  EXPECT_THAT(err(), Not(HasSubstr(" INFO ")));
  EXPECT_THAT(err(), HasSubstr("ERROR this is a client build"));
  EXPECT_EQ(run({}, {{"SPDLOG_LEVEL", "no such level"}}), 1);
  EXPECT_THAT(err(), HasSubstr(" INFO footprint source: static export"));

  EXPECT_EQ(run({}, {{"QEL_OFFLINE", std::nullopt}, {"QEL_CALENDAR_URL", "http://127.0.0.1:9"}}), 1);
  EXPECT_THAT(err(), Not(HasSubstr("offline")));
}

TEST_F(Spawned, TheFundingPollerStartsOnlyWhenWorkMayLeaveTheMachine) {
  const std::string poller =
      "INFO polling funding across Binance, Bybit, OKX, Bitget and Hyperliquid cadence_secs=60\n";
  // Without a data-server client the poller asks no venue; it only starts.
  EXPECT_EQ(run({}, {{"QEL_OFFLINE", std::nullopt}, {"QEL_CALENDAR_URL", "http://127.0.0.1:9"}}), 1);
  EXPECT_THAT(err(), HasSubstr(poller));
  EXPECT_EQ(run({}), 1);
  EXPECT_THAT(err(), Not(HasSubstr("polling funding")));
}

TEST_F(Spawned, FillFromAloneLogsFillModeThenRefuses) {
  EXPECT_EQ(run({"--fill-from", "http://127.0.0.1:9/"}), 1);
  const std::string e = err();
  const auto fill = e.find(
      "INFO fill mode: this machine's record first, the server's where it has none (sign in to enable) "
      "fill_from=http://127.0.0.1:9/\n");
  const auto refusal = e.find("ERROR this is a client build and --upstream was not given");
  ASSERT_NE(fill, std::string::npos) << e;
  ASSERT_NE(refusal, std::string::npos) << e;
  EXPECT_LT(fill, refusal);
}

// A key file that is missing, and a value that is not text at all: either way the operator asked
// for public mode, so the server must not start unguarded.
TEST_F(Spawned, AnUnusableTokenKeyRefusesWith1) {
  for (const std::string value : {"key.pem", "key\xFF.pem"}) {
    EXPECT_EQ(run({"--upstream", "http://127.0.0.1:9"}, {{"QEL_PUBLIC_KEY_PEM", value}}), 1) << value;
    EXPECT_THAT(err(), HasSubstr("ERROR QEL_PUBLIC_KEY_PEM is set but unusable; refusing to start unguarded key="));
    EXPECT_THAT(err(), Not(HasSubstr("client mode")));
  }
  EXPECT_THAT(err(), HasSubstr("e=the value is not UTF-8 text"));
}

TEST_F(Spawned, ChartSourceLines) {
  EXPECT_EQ(run({}), 1);
  EXPECT_THAT(err(), HasSubstr("INFO footprint source: static export " + (dir_ / "fp.json").string() +
                               " (no capture directory \xE2\x80\x94" + std::string(14, ' ') +
                               "the chart will not update until qel-footprint is re-run)\n"));
  EXPECT_THAT(err(), HasSubstr("ERROR footprint export missing \xE2\x80\x94 volume profiles will refuse until "
                               "it is built path=" + (dir_ / "fp.json").string() + "\n"));

  std::filesystem::create_directories(dir_ / "data/raw/binance-usdm/BTCUSDT/trades");
  dir_.write("fp.json", "{}");
  EXPECT_EQ(run({}), 1);
  EXPECT_THAT(err(), HasSubstr("INFO chart footprint source: live capture under " + (dir_ / "data").string() +
                               "/raw source=binance-usdm BTCUSDT\n"));
  EXPECT_THAT(err(), Not(HasSubstr("footprint export missing")));
}

TEST_F(Spawned, APortInUseEndsWith2) {
  // Hold a port with a server of our own, then ask for the same one.
  std::optional<Child> holder;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !holder; ++attempt) {
    port = testing_support::free_port();
    std::vector<std::string> args = base_args();
    args.insert(args.end(), {"--upstream", "http://127.0.0.1:9", "--port", std::to_string(port)});
    holder.emplace(testing_support::server_exe(), args, Env{}, dir_.path());
    if (!holder->wait_for_log("qel-server listening")) holder.reset();
  }
  ASSERT_TRUE(holder);
  EXPECT_EQ(run({"--upstream", "http://127.0.0.1:9", "--port", "+" + std::to_string(port)}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR failed to bind addr=127.0.0.1:" + std::to_string(port) + " e="));
  // The holder serves; it was asked with a leading "+" as well.
  EXPECT_THAT(testing_support::http_exchange(port, "GET", "/api/health"),
              HasSubstr("{\"ok\":true,\"service\":\"qel-server\"}"));
  holder->signal(SIGTERM);
  EXPECT_EQ(holder->wait(), 0);
}

TEST_F(Spawned, PortZeroShowsTheAddressAsRequested) {
  std::vector<std::string> args = base_args();
  args.insert(args.end(), {"--upstream", "http://127.0.0.1:9/", "--port", "0"});
  Child server(testing_support::server_exe(), args, Env{}, dir_.path());
  ASSERT_TRUE(server.wait_for_log("qel-server listening"));
  EXPECT_THAT(server.err(), HasSubstr("INFO client mode: derived and reference routes come from the cloud "
                                      "upstream=http://127.0.0.1:9/\n"));
  EXPECT_THAT(server.err(), HasSubstr("INFO qel-server listening (loopback only) addr=127.0.0.1:0 config_dir=" +
                                      (dir_ / "config").string() + " ui_dir=" + (dir_ / "ui").string() +
                                      " data_dir=" + (dir_ / "data").string() + "\n"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0);
  EXPECT_THAT(server.err(), HasSubstr("INFO shutdown requested\n"));
}

TEST_F(Spawned, InClientModeTheDataServersRoutesGoToTheDataServer) {
  // The data server is a loopback port where nothing listens.
  std::optional<Child> server;
  const std::optional<std::uint16_t> listening_port = listening(server, testing_support::server_exe(), "http://127.0.0.1:9/");
  ASSERT_TRUE(listening_port);
  const std::uint16_t port = *listening_port;
  // Forwarded whole: the layer answers that the data server cannot be reached.
  for (const char* target : {"/api/funding", "/api/basis?interval=1h", "/api/sentiment/x"}) {
    SCOPED_TRACE(target);
    const std::string answer = testing_support::http_exchange(port, "GET", target);
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 502"));
    EXPECT_THAT(answer, HasSubstr(R"({"available":false,"error":"The data server cannot be reached.")"));
  }
  // The footprint is joined: with no live bars here, the data server's side is answered as the
  // forward made it, with its own reason.
  EXPECT_THAT(testing_support::http_exchange(port, "GET", "/api/footprint"),
              HasSubstr(R"({"available":false,"error":"The data server cannot be reached.")"));
  // The account routes are this machine's.
  EXPECT_THAT(testing_support::http_exchange(port, "GET", "/api/account"),
              HasSubstr(R"({"mode":"client","upstream":"http://127.0.0.1:9","signed_in":false)"));
  // Routes of this server are not forwarded.
  EXPECT_THAT(testing_support::http_exchange(port, "GET", "/api/health"),
              HasSubstr("{\"ok\":true,\"service\":\"qel-server\"}"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(), 0);
}

TEST_F(Spawned, ASignalDuringRequestsLetsThemFinishThenEndsWith0) {
  std::optional<Child> server;
  const std::optional<std::uint16_t> listening_port = listening(server, testing_support::server_test_routes_exe(), "http://127.0.0.1:9");
  ASSERT_TRUE(listening_port);
  const std::uint16_t port = *listening_port;
  testing_support::HttpExchange slow(port, "GET", "/api/_test/slow?ms=1500");
  testing_support::HttpExchange streamed(port, "GET", "/api/_test/stream?ms=300");
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(streamed.connected());
  // Both are in flight: the slow handler has logged its start and the first piece has come.
  ASSERT_TRUE(server->wait_for_log("test route: slow answer started"));
  ASSERT_TRUE(streamed.read_until("piece 0\n"));
  server->signal(SIGINT);
  ASSERT_TRUE(server->wait_for_log("INFO shutdown requested"));
  const std::string slow_answer = slow.read_all();
  const std::string stream_answer = streamed.read_all();
  EXPECT_THAT(slow_answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(slow_answer, HasSubstr("slow done"));
  EXPECT_THAT(stream_answer, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(stream_answer, HasSubstr("piece 4\n"));
  EXPECT_EQ(server->wait(), 0);
  EXPECT_THAT(server->err(), HasSubstr("INFO shutdown requested\n"));
  // No new connection is served after the signal.
  EXPECT_EQ(testing_support::http_exchange(port, "GET", "/api/health"), "");
}

// A request that does not end holds the drain; a second signal ends the process at once with
// status 1, saying that the open requests were dropped.
TEST_F(Spawned, ASecondSignalEndsADrainThatWaitsOnARequest) {
  std::optional<Child> server;
  const std::optional<std::uint16_t> listening_port = listening(server, testing_support::server_test_routes_exe(), "http://127.0.0.1:9");
  ASSERT_TRUE(listening_port);
  const std::uint16_t port = *listening_port;
  testing_support::HttpExchange stuck(port, "GET", "/api/_test/slow?ms=600000");
  ASSERT_TRUE(stuck.connected());
  ASSERT_TRUE(server->wait_for_log("test route: slow answer started"));
  server->signal(SIGINT);
  ASSERT_TRUE(server->wait_for_log("INFO shutdown requested"));
  EXPECT_FALSE(server->wait_for_log("shutdown forced", 1000ms));  // still draining
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s), 1);
  EXPECT_THAT(server->err(), HasSubstr("ERROR shutdown forced: the requests still open are dropped\n"));
}

// The calendar feed's override: only this computer is taken; offline, a stand-in of the feed
// still gets its fetch, and the cache file holds the fixture's events.
TEST_F(Spawned, TheCalendarFeedOverride) {
  EXPECT_EQ(run({}, {{"QEL_CALENDAR_URL", "https://example.com"}}), 2);
  EXPECT_THAT(err(), HasSubstr("ERROR QEL_CALENDAR_URL may only name this computer (127.0.0.1, [::1] or localhost); "
                               "it exists for tests."));
  EXPECT_THAT(err(), Not(HasSubstr("fetching the economic calendar")));

  std::ifstream in(test::source_path("tests/server/calendar/fixtures/thisweek.json"), std::ios::binary);
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  test::HttpStub feed([&fixture](const test::StubRequest&) { return test::stub_json(200, fixture); });
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> args = base_args();
    args.insert(args.end(), {"--upstream", "http://127.0.0.1:9", "--port", std::to_string(testing_support::free_port())});
    Child server(testing_support::server_exe(), args, Env{{"QEL_CALENDAR_URL", feed.base()}}, dir_.path());
    if (!server.wait_for_log("qel-server listening")) continue;
    EXPECT_THAT(server.err(), HasSubstr("INFO fetching the economic calendar cadence_secs=3600"));
    // The store follows the fetch; wait for the whole file (it is renamed into place).
    const auto cache = dir_ / "data" / "calendar" / "events.json";
    std::string text;
    for (int i = 0; i < 400 && text.find("Tankan") == std::string::npos; ++i) {
      std::ifstream f(cache, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      if (text.find("Tankan") == std::string::npos) std::this_thread::sleep_for(50ms);
    }
    EXPECT_THAT(text, HasSubstr("\"at_ms\": 1736380200000"));
    EXPECT_THAT(text, HasSubstr("\"last_error\": null"));
    ASSERT_GE(feed.count(), 1u);
    EXPECT_EQ(feed.requests()[0].target, "/ff_calendar_thisweek.json");
    return;
  }
  FAIL() << "the server never listened";
}

}  // namespace
}  // namespace qel::app
