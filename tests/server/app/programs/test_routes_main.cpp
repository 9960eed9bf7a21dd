// qel-server with two routes that exist for tests only: a slow answer and a streamed one, to
// show that a shutdown signal lets requests in flight finish.
#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/app/run_server.h"
#include "server/log/log.h"
#include "server/router/extract.h"

namespace {

using boost::asio::awaitable;
using qel::http::Request;
using qel::http::Response;

awaitable<void> sleep_ms(long ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

long ms_of(const Request& req, long fallback) {
  auto q = qel::router::query_map(req);
  if (!q) return fallback;
  auto it = q->find("ms");
  return it == q->end() ? fallback : std::stol(it->second);
}

// GET /api/_test/slow?ms=N: answers "slow done" after N ms.
awaitable<Response> slow(Request& req) {
  qel::log::info("test route: slow answer started");
  co_await sleep_ms(ms_of(req, 1000));
  co_return Response::text(200, "slow done");
}

// GET /api/_test/stream?ms=N: five pieces "piece 0\n".."piece 4\n", N ms apart.
awaitable<Response> stream(Request& req) {
  const long ms = ms_of(req, 200);
  auto next = std::make_shared<int>(0);
  co_return Response::streamed(200, "text/plain", [next, ms]() -> awaitable<std::optional<std::string>> {
    if (*next == 5) co_return std::nullopt;
    co_await sleep_ms(ms);
    co_return "piece " + std::to_string((*next)++) + "\n";
  });
}

}  // namespace

int main(int argc, char** argv) {
  qel::app::ServerEnv env;
  env.router.extra_routes = [](qel::router::Router& r) {
    r.route("GET", "/api/_test/slow", slow);
    r.route("GET", "/api/_test/stream", stream);
  };
  qel::app::server_main(argc, argv, std::move(env));
}
