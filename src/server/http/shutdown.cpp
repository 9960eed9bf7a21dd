/*
 * Implements a one-shot signal that coroutines can await from any executor, and a watcher that
 * turns process signals into that signal. Pending waiters sit in Impl under a mutex until request
 * sets fired once. request then posts each waiter's handler to the executor it awaited on. The
 * watcher's Impl is shared with its pending async_wait, and each completion re-arms the wait until
 * a cancelled completion ends the chain.
 */
#include "server/http/shutdown.h"

#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::http {

namespace {
struct Waiter {
  boost::asio::any_io_executor ex;
  boost::asio::any_completion_handler<void()> handler;
};

void resume(Waiter w) {
  auto h = std::make_shared<boost::asio::any_completion_handler<void()>>(std::move(w.handler));
  // Resuming through post means the awaiting coroutine never runs inside request or inside the
  // initiating function.
  boost::asio::post(w.ex, [h] { (*h)(); });
}
}  // namespace

struct ShutdownSignal::Impl {
  std::mutex mu;
  bool fired = false;
  std::vector<Waiter> waiters;
};

ShutdownSignal::ShutdownSignal(boost::asio::any_io_executor) : impl_(std::make_shared<Impl>()) {}

ShutdownSignal::~ShutdownSignal() = default;

void ShutdownSignal::request() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->fired) return;
    impl_->fired = true;
    requested_.store(true);
    waiters.swap(impl_->waiters);
  }
  // The list was taken out by swap under the lock, so resuming happens after mu is released.
  for (auto& w : waiters) resume(std::move(w));
}

boost::asio::awaitable<void> ShutdownSignal::wait() {
  auto impl = impl_;
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [impl, ex](auto handler) {
    Waiter w{ex, std::move(handler)};
    std::unique_lock lock(impl->mu);
    // Checking fired under the same lock that request takes closes the race: a new waiter either
    // sees fired and is resumed at once, or lands in the list that request swaps out.
    if (impl->fired) {
      lock.unlock();
      resume(std::move(w));
      return;
    }
    impl->waiters.push_back(std::move(w));
  };
  // Named, not a temporary inside the awaited expression: GCC 12 can destroy a lambda
  // temporary there twice.
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      initiate, boost::asio::use_awaitable);
}

struct ShutdownWatcher::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : set(ex) {}
  // Waits for the next signal, again after each one.
  static void arm(const std::shared_ptr<Impl>& impl);
  boost::asio::signal_set set;
  ShutdownHooks hooks;
  ShutdownSignal* signal = nullptr;
  bool fired = false;  // only touched by the completions, which run one at a time
};

ShutdownWatcher::ShutdownWatcher(boost::asio::any_io_executor ex, ShutdownSignal& signal,
                                 ShutdownHooks hooks, std::vector<int> signals)
    : impl_(std::make_shared<Impl>(ex)) {
  std::string failure;
  // A signal that fails to add is skipped. installed_ turns false if any signal failed, and only
  // the first failure's text is passed to the hook.
  int added = 0;
  for (int s : signals) {
    boost::system::error_code ec;
    impl_->set.add(s, ec);
    if (ec) {
      if (failure.empty()) failure = ec.message();
    } else {
      ++added;
    }
  }
  installed_ = failure.empty();
  if (!installed_ && hooks.on_install_failed) hooks.on_install_failed(failure);
  // With no signal added nothing is armed, and hooks and signal stay unset, so no completion can
  // reach a null signal pointer.
  if (added == 0) return;
  impl_->hooks = std::move(hooks);
  impl_->signal = &signal;
  Impl::arm(impl_);
}

void ShutdownWatcher::Impl::arm(const std::shared_ptr<Impl>& impl) {
  impl->set.async_wait([impl](const boost::system::error_code& ec, int) {
    // The cancel in the destructor completes the pending wait with an error, which stops the
    // re-arming.
    if (ec) return;  // cancelled: the watcher is gone
    if (!impl->fired) {
      impl->fired = true;
      if (impl->hooks.on_requested) impl->hooks.on_requested();
      impl->signal->request();
    } else if (impl->hooks.on_repeated) {
      impl->hooks.on_repeated();
    }
    arm(impl);
  });
}

ShutdownWatcher::~ShutdownWatcher() {
  boost::system::error_code ec;
  impl_->set.cancel(ec);
  impl_->set.clear(ec);
}

}  // namespace qel::http
