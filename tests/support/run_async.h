#pragma once
// Runs one awaitable to its value on a context the test owns (the context keeps whatever else
// was started on it, such as an HTTP client's transfers).
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qel::test {

template <class T>
T run_async(boost::asio::io_context& ioc, boost::asio::awaitable<T> work) {
  std::optional<T> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); }, boost::asio::detached);
  ioc.restart();
  while (!out && ioc.run_one() > 0) {
  }
  return std::move(*out);
}

}  // namespace qel::test
