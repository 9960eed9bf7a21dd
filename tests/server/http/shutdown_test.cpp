/*
 * Tests that ShutdownWatcher turns SIGINT or SIGTERM into a single ShutdownSignal request, sends
 * later signals to a repeat hook and reports a handler it cannot install. The first test checks
 * that a TestServer, once asked to stop, drops idle connections and refuses new ones. It also
 * checks that the server still finishes an HTTP/1.1 request and an HTTP/2 stream already in
 * flight. HeldRoutes holds both on a gate, and its Counter lets the test wait until both have
 * started before the process signals itself with kill.
 */
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/http/shutdown.h"
#include "server/http/test_server.h"

namespace qel::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::run_command;
using testing::TestServer;

// Counts events from server threads; the test waits for a number of them, bounded in time.
class Counter {
 public:
  // Notifies under the lock so a waiter cannot miss the increment between its check and its sleep.
  void hit() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Returns false if fewer than n hits arrive within the limit.
  bool wait_for(int n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Polls every 5 ms. It returns false once the deadline has passed with done still false.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// "/slow" and the second piece of "/stream" wait for the gate; both count their start.
struct HeldRoutes {
  explicit HeldRoutes(boost::asio::any_io_executor ex) : gate(ex) {}
  ShutdownSignal gate;
  Counter started;

  boost::asio::awaitable<Response> operator()(Request& r) {
    if (r.path() == "/slow") {
      started.hit();
      co_await gate.wait();
      co_return Response::text(200, "slow done");
    }
    if (r.path() == "/stream") {
      started.hit();
      // step is shared by every call of the chunk producer. Call 0 yields "first\n", call 1 waits
      // for the gate and yields "last\n", and any later call yields nullopt, which ends the
      // stream.
      auto step = std::make_shared<int>(0);
      co_return Response::streamed(200, "text/plain",
                                   [this, step]() -> boost::asio::awaitable<std::optional<std::string>> {
                                     switch ((*step)++) {
                                       case 0:
                                         co_return "first\n";
                                       case 1:
                                         co_await gate.wait();
                                         co_return "last\n";
                                       default:
                                         co_return std::nullopt;
                                     }
                                   });
    }
    co_return Response::text(200, "idle");
  }
};

TEST(Shutdown, SigintLetsTheRequestAndTheStreamInFlightFinish) {
  if (!testing::have_tool("curl")) GTEST_SKIP() << "curl is not installed";
  // The gate runs on the system executor, so opening it does not depend on the server's runtime.
  auto routes = std::make_shared<HeldRoutes>(boost::asio::system_executor());
  TestServer server([routes](Request& r) { return (*routes)(r); });
  std::atomic<int> requested_events{0};
  ShutdownWatcher watcher(server.runtime().executor(), server.stop(),
                          {[&] { ++requested_events; }, [](const std::string&) {}, nullptr});
  ASSERT_TRUE(watcher.installed());

  RawClient idle(server.port());
  idle.send("GET /idle HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(idle.read_response().ends_with("idle"));

  std::string slow_answer;
  std::thread slow([&] {
    RawClient c(server.port());
    c.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n");
    slow_answer = c.read_response();
  });
  std::string stream_answer;
  std::thread stream([&] {
    stream_answer = run_command("curl -sS --max-time 20 --http2-prior-knowledge '" +
                                server.url("/stream") + "'")
                        .out;
  });
  // Both handlers must have started, so the signal lands while they are in flight.
  ASSERT_TRUE(routes->started.wait_for(2, 10s));

  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(wait_until([&] { return server.stop().requested(); }, 10s));
  EXPECT_EQ(requested_events.load(), 1);

  // The idle connection is closed, no new one is taken, and serving holds for the two open.
  EXPECT_TRUE(idle.closed_by_server());
  // Connecting now throws because the listener no longer accepts.
  EXPECT_THROW(RawClient late(server.port()), boost::system::system_error);
  // A zero wait returning false shows serving has not ended while the two requests are held.
  EXPECT_FALSE(server.wait_done(0s));

  // Opening the gate lets the slow handler answer and the stream send its second chunk.
  routes->gate.request();
  slow.join();
  stream.join();
  EXPECT_TRUE(slow_answer.starts_with("HTTP/1.1 200 OK\r\n")) << slow_answer;
  // The response sent during shutdown tells the client the connection will close.
  EXPECT_NE(slow_answer.find("Connection: close\r\n"), std::string::npos) << slow_answer;
  EXPECT_TRUE(slow_answer.ends_with("slow done"));
  EXPECT_EQ(stream_answer, "first\nlast\n");
  ASSERT_TRUE(server.wait_done(10s));
  ASSERT_TRUE(server.result());
  EXPECT_TRUE(server.result()->has_value());
}

TEST(Shutdown, EachSignalFiresOnceThroughTheHook) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // Each signal gets a fresh runtime and signal, so one run cannot satisfy the next.
    Runtime rt(1, 1);
    ShutdownSignal signal(rt.executor());
    std::atomic<int> events{0};
    {
      ShutdownWatcher watcher(rt.executor(), signal, {[&] { ++events; }, nullptr, nullptr});
      ASSERT_TRUE(watcher.installed());
      ::kill(::getpid(), sig);
      EXPECT_TRUE(wait_until([&] { return signal.requested(); }, 10s));
      // Completes at once because the request came before this wait.
      rt.block_on(signal.wait());  // a waiter after the fact completes at once
    }
    // Checked after the watcher is destroyed, so exactly one request event came from the single
    // signal.
    EXPECT_EQ(events.load(), 1);
  }
}

// While serving drains, the operator can still stop the process: every further signal goes to
// its own hook, and the shutdown signal is not fired again.
TEST(Shutdown, FurtherSignalsGoToTheRepeatHook) {
  Runtime rt(1, 1);
  ShutdownSignal signal(rt.executor());
  std::atomic<int> requested{0};
  std::atomic<int> repeated{0};
  ShutdownHooks hooks{[&] { ++requested; }, nullptr, [&] { ++repeated; }};
  ShutdownWatcher watcher(rt.executor(), signal, std::move(hooks));
  ASSERT_TRUE(watcher.installed());
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(wait_until([&] { return signal.requested(); }, 10s));
  ::kill(::getpid(), SIGTERM);
  // The second signal, whatever its kind, goes only to the repeat hook.
  EXPECT_TRUE(wait_until([&] { return repeated.load() == 1; }, 10s));
  ::kill(::getpid(), SIGINT);
  EXPECT_TRUE(wait_until([&] { return repeated.load() == 2; }, 10s));
  // The request hook fired once for three signals.
  EXPECT_EQ(requested.load(), 1);
}

TEST(Shutdown, HandlerThatCannotBeInstalledIsReportedAndServingGoesOn) {
  TestServer server([](Request&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "still serving");
  });
  std::string failure;
  // SIGKILL cannot be caught: the system refuses the handler.
  ShutdownWatcher watcher(server.runtime().executor(), server.stop(),
                          {nullptr, [&](const std::string& e) { failure = e; }, nullptr}, {SIGKILL});
  EXPECT_FALSE(watcher.installed());
  EXPECT_FALSE(failure.empty());
  // The failed install neither requests a stop nor stops serving.
  EXPECT_FALSE(server.stop().requested());
  RawClient c(server.port());
  c.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(c.read_response().ends_with("still serving"));
}

}  // namespace
}  // namespace qel::http
