/*
 * Tests AsyncLocked, a value behind a coroutine lock: awaiting lock() yields a guard that
 * dereferences to the value, and try_lock() returns an optional guard at once. The checks are that
 * waiters are served in turn and that a guard is released when its coroutine ends by throwing or
 * by having its frame destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/own/async_lock.h"

namespace qel::own {
namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;

TEST(AsyncLock, WaitersTakeItInTurn) {
  AsyncLocked<std::vector<int>> locked;
  boost::asio::io_context ctx;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(
        ctx,
        [&, i]() -> awaitable<void> {
          auto g = co_await locked.lock();
          g->push_back(i);
          boost::asio::steady_timer t(ctx, std::chrono::milliseconds(5));
          // The others queue during this wait, so the result 0,0,1,1,2,2 shows that nobody entered
          // between a holder's two pushes and that turns followed spawn order.
          co_await t.async_wait(use_awaitable);  // held across a wait
          g->push_back(i);
        },
        boost::asio::detached);
  }
  ctx.run();
  EXPECT_EQ(*locked.try_lock().value(), (std::vector<int>{0, 0, 1, 1, 2, 2}));
}

TEST(AsyncLock, ReleasedWhenTheHolderIsAbandoned) {
  AsyncLocked<int> locked;
  // The holder fails.
  {
    boost::asio::io_context ctx;
    boost::asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto g = co_await locked.lock();
          *g = 1;
          throw std::runtime_error("venue went away");
        },
        [](std::exception_ptr) {});
    ctx.run();
  }
  EXPECT_TRUE(locked.try_lock().has_value());
  // The holder is suspended when its runtime goes away: its frame is destroyed with it.
  {
    boost::asio::io_context ctx;
    boost::asio::steady_timer never(ctx, std::chrono::hours(1));
    boost::asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          auto g = co_await locked.lock();
          *g = 2;
          co_await never.async_wait(use_awaitable);
        },
        boost::asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(locked.try_lock().has_value());
  }
  // Destroying the io_context at the end of the block destroyed the frame and released the guard;
  // the value written before the wait stays 2.
  auto g = locked.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, 2);
}

}  // namespace
}  // namespace qel::own
