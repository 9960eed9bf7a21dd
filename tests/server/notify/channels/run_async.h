#pragma once
// Runs one coroutine to its end on a fresh io_context and gives its value.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::notify::testing {

template <class F>
auto run_async(F&& make) {
  using T = typename decltype(make())::value_type;
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await make()); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace qel::notify::testing
