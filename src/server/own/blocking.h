#pragma once
// Heavy work of a request (footprint, trade statistics, journal scan, funding history,
// calendar cache) runs on the blocking pool, off the threads that serve connections:
//
//   auto bars = co_await own::run_blocking([&] { return build_bars(...); });
//   if (!bars) return own::error_reply(500, bars.error().text);
//
// The awaiting request resumes on its own executor with the job's value, or with a failure
// that says what became of the job: "task 7 panicked with message \"boom\"" (an exception with
// a message, in its quoted debug form), "task 7 panicked" (one without), "task 7 was
// cancelled" (the pool was shut down before the job ran). Jobs are numbered by one
// process-wide counter.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/expected.h"

namespace qel::own {

struct BlockingFailure {
  std::string text;
};

// Makes `pool` the process's blocking pool (start-up passes the runtime's). Until then a pool
// of its own is used.
void use_blocking_pool(boost::asio::thread_pool& pool);
boost::asio::thread_pool& blocking_pool();

// Runs every job and returns once all have run: each is offered to the blocking pool, and the
// calling thread runs those no pool thread has taken yet, so a caller that is itself a pool
// thread never waits on work queued behind it. The first exception a job throws is thrown here,
// after every job has run. For one request's CPU-bound work split in parts, called from a job
// of the blocking pool (never from a connection's thread, which it would hold).
void run_side_by_side(boost::asio::thread_pool& pool, std::vector<std::function<void()>>& jobs);
void run_side_by_side(std::vector<std::function<void()>>& jobs);

namespace detail {

std::uint64_t next_job_id();
std::string panicked_text(std::uint64_t id, std::exception_ptr e);
std::string cancelled_text(std::uint64_t id);

template <class R>
using BlockingResult = Expected<R, BlockingFailure>;

template <class R, class F>
BlockingResult<R> run_job(F& job, std::uint64_t id) {
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return BlockingResult<R>();
    } else {
      return BlockingResult<R>(job());
    }
  } catch (...) {
    return unexpected(BlockingFailure{panicked_text(id, std::current_exception())});
  }
}

// The job on its way through the pool; completes the waiting request exactly once, with
// "cancelled" when it is dropped without having run.
template <class R, class F, class Handler>
class PooledJob {
 public:
  PooledJob(F job, Handler handler, std::uint64_t id)
      : job_(std::move(job)), handler_(std::move(handler)), id_(id) {}
  PooledJob(PooledJob&& o) noexcept
      : job_(std::move(o.job_)), handler_(std::move(o.handler_)), id_(o.id_) {
    o.handler_.reset();
  }
  PooledJob& operator=(PooledJob&&) = delete;
  ~PooledJob() {
    if (handler_) complete(unexpected(BlockingFailure{cancelled_text(id_)}));
  }

  void operator()() {
    if (!handler_) return;
    complete(run_job<R>(job_, id_));
  }

 private:
  void complete(BlockingResult<R> result) {
    Handler h = std::move(*handler_);
    handler_.reset();
    auto ex = boost::asio::get_associated_executor(h);
    try {
      boost::asio::post(ex, [h = std::move(h), r = std::move(result)]() mutable {
        std::move(h)(std::move(r));
      });
    } catch (...) {
      // The request's executor is gone; nobody is waiting any more.
    }
  }

  F job_;
  std::optional<Handler> handler_;
  std::uint64_t id_;
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<Expected<R, BlockingFailure>> run_blocking(boost::asio::thread_pool& pool,
                                                                  F job) {
  using Result = Expected<R, BlockingFailure>;
  const std::uint64_t id = detail::next_job_id();
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result)>(
      [&pool, id](auto handler, F j) {
        using H = decltype(handler);
        boost::asio::post(pool, detail::PooledJob<R, F, H>(std::move(j), std::move(handler), id));
      },
      boost::asio::use_awaitable, std::move(job));
}

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<Expected<R, BlockingFailure>> run_blocking(F job) {
  return run_blocking(blocking_pool(), std::move(job));
}

}  // namespace qel::own
