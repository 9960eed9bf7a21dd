#pragma once
// The asynchronous runtime: one io_context run by worker threads, a set of single-threaded
// io_contexts that serve the listener's connections (one thread each, so a connection's work
// needs no lock), and a separate thread pool for blocking work.
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace qel::http {

// The cores this process may run on (a taskset narrows them), at least 1.
unsigned usable_cores();

class Runtime {
 public:
  // worker_threads and blocking_threads of 0 mean the number of cores this process may run on.
  explicit Runtime(unsigned worker_threads = 0, unsigned blocking_threads = 0);
  // Stops the workers (tasks still running are dropped) and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // One executor per connection context, as many as there are workers.
  std::vector<boost::asio::any_io_executor> connection_executors();
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }

  // Runs `task` on the workers and waits on the calling thread for its value; an exception
  // that leaves the task is thrown here.
  template <class T>
  T block_on(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    } else {
      std::optional<T> out;
      auto run = [](boost::asio::awaitable<T> t, std::optional<T>& o) -> boost::asio::awaitable<void> {
        o.emplace(co_await std::move(t));
      };
      boost::asio::co_spawn(io_, run(std::move(task), out), boost::asio::use_future).get();
      return std::move(*out);
    }
  }

  // Stops the workers at once; tasks still running are dropped.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::thread_pool blocking_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<boost::asio::io_context>> connection_ios_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> connection_guards_;
  std::vector<std::thread> connection_threads_;
};

}  // namespace qel::http
