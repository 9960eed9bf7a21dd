#pragma once
// A value behind an asynchronous lock: one holder at a time, waiters suspended (their threads
// free) and resumed in turn. The guard releases the lock when it is dropped, also when the
// request that held it is abandoned and its frame unwinds.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qel::own {

template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->slot_.try_receive([](boost::system::error_code) {});
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncLocked;
    explicit Guard(AsyncLocked* owner) : owner_(owner) {}
    AsyncLocked* owner_;
  };

  AsyncLocked() : slot_(boost::asio::system_executor(), 1) {}
  AsyncLocked(const AsyncLocked&) = delete;
  AsyncLocked& operator=(const AsyncLocked&) = delete;

  // Waits for the lock. The one token of the channel is the lock: sending it takes the lock,
  // receiving it back releases it.
  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }
  // The lock when it is free right now.
  std::optional<Guard> try_lock() {
    if (!slot_.try_send(boost::system::error_code{})) return std::nullopt;
    return Guard(this);
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  T value_{};
};

}  // namespace qel::own
