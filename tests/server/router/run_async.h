/*
 * Drives one Boost.Asio awaitable to completion from plain synchronous test code. The task is
 * wrapped so its value lands in a caller-owned optional, spawned on a fresh io_context with a
 * future, and the context runs until no work is left. The call overloads push a request through a
 * handler this way.
 */
#pragma once
// Runs one awaitable to completion on a private single-threaded io_context.
#include <future>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/http/handler.h"

namespace qel::testing_support {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Any exception leaving the task is thrown here.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  std::future<void> f =
      boost::asio::co_spawn(ctx, store_result(std::move(task), &out), boost::asio::use_future);
  ctx.run();
  // get() rethrows whatever left the coroutine, so out is dereferenced only after a normal finish.
  f.get();
  return std::move(*out);
}

inline http::Response call(const http::Handler& h, http::Request& req) {
  return run_async(h(req));
}

inline http::Response call(const http::Handler& h, std::string method, std::string target) {
  http::Request req(std::move(method), std::move(target));
  return run_async(h(req));
}

}  // namespace qel::testing_support
