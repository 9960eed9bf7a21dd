#pragma once
// Runs coroutines of the history routes and poller against the venue stand-in: one io_context,
// one outgoing client on it, and clocks the test moves by hand. The client's time limit is long
// enough that a busy machine never trips it; a test of a stalled reply names its own.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http_client/http_client.h"
#include "server/history/routes.h"
#include "server/router/router.h"
#include "server/history/state.h"
#include "support/venue_stub.h"

namespace qel::history::testing {

class Harness {
 public:
  explicit Harness(std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
    platform::HttpClientOptions o;
    o.time_limit = limit;
    client = *platform::HttpClient::create(ctx.get_executor(), o);
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    drive([&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); });
    return std::move(*out);
  }
  void run(boost::asio::awaitable<void> task) {
    drive([&]() -> boost::asio::awaitable<void> { co_await std::move(task); });
  }
  // Runs the coroutines made by `f` until each has ended.
  template <class F>
  void drive(F f, int copies = 1) {
    int left = copies;
    ctx.restart();  // the last run's end of work left it stopped
    std::exception_ptr failure;
    for (int i = 0; i < copies; ++i) {
      boost::asio::co_spawn(ctx, f(), [&](std::exception_ptr e) {
        if (e) failure = e;
        --left;
      });
    }
    auto guard = boost::asio::make_work_guard(ctx);
    while (left > 0) ctx.run_one();
    if (failure) std::rethrow_exception(failure);
  }

  // GET `target` through a router holding the history routes over `s`, as the core group mounts them.
  http::Response get_route(const std::shared_ptr<HistoryState>& s, const char* target) {
    router::RouteGroup core;
    add_history_routes(core, s);
    router::Router r;
    r.merge(core);
    const auto handler = r.build();
    http::Request req("GET", target);
    return run(handler(req));
  }

  // A shared state over the stand-in with hand-moved clocks.
  std::shared_ptr<HistoryState> state(const std::string& base) {
    return make_history_state(client, std::make_shared<FundingLatest>(), VenueEndpoints::all_at(base),
                              {[this] { return wall_ms; }, [this] { return mono; }});
  }

  boost::asio::io_context ctx;
  std::shared_ptr<platform::HttpClient> client;
  std::int64_t wall_ms = 1'767'225'600'000;
  MonoClock::time_point mono = MonoClock::time_point(std::chrono::hours(1000));
};

}  // namespace qel::history::testing
