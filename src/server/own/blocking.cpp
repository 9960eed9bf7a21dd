#include "server/own/blocking.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "core/text.h"

namespace qel::own {
namespace {

std::atomic<boost::asio::thread_pool*> g_pool{nullptr};

}  // namespace

void use_blocking_pool(boost::asio::thread_pool& pool) { g_pool.store(&pool); }

boost::asio::thread_pool& blocking_pool() {
  if (auto* p = g_pool.load()) return *p;
  static boost::asio::thread_pool fallback;
  return fallback;
}

namespace {

// The jobs of one run_side_by_side call. Pool threads hold it until they have looked at their
// job, which may be after the call has returned: a job is only touched once it has been claimed,
// and the caller waits for every claimed job.
struct SideBySide {
  explicit SideBySide(std::vector<std::function<void()>>& j) : jobs(&j), claimed(j.size()) {}

  void run(std::size_t k) {
    if (claimed[k].exchange(true)) return;
    std::exception_ptr failure;
    try {
      (*jobs)[k]();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    if (failure && !first_failure) first_failure = failure;
    if (++done == jobs->size()) all_done.notify_all();
  }

  std::vector<std::function<void()>>* jobs;
  std::vector<std::atomic<bool>> claimed;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t done = 0;
  std::exception_ptr first_failure;
};

}  // namespace

void run_side_by_side(std::vector<std::function<void()>>& jobs) { run_side_by_side(blocking_pool(), jobs); }

void run_side_by_side(boost::asio::thread_pool& pool, std::vector<std::function<void()>>& jobs) {
  if (jobs.empty()) return;
  auto state = std::make_shared<SideBySide>(jobs);
  for (std::size_t k = 1; k < jobs.size(); ++k) {
    try {
      boost::asio::post(pool, [state, k] { state->run(k); });
    } catch (...) {
      break;  // the pool is gone: this thread runs them
    }
  }
  for (std::size_t k = 0; k < jobs.size(); ++k) state->run(k);
  std::unique_lock lock(state->mutex);
  state->all_done.wait(lock, [&] { return state->done == jobs.size(); });
  if (state->first_failure) std::rethrow_exception(state->first_failure);
}

namespace detail {

std::uint64_t next_job_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::string panicked_text(std::uint64_t id, std::exception_ptr e) {
  const std::string prefix = "task " + std::to_string(id) + " panicked";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return prefix + " with message " + debug_quote(ex.what());
  } catch (const std::string& s) {
    return prefix + " with message " + debug_quote(s);
  } catch (const char* s) {
    return prefix + " with message " + debug_quote(s);
  } catch (...) {
    return prefix;
  }
}

std::string cancelled_text(std::uint64_t id) {
  return "task " + std::to_string(id) + " was cancelled";
}

}  // namespace detail
}  // namespace qel::own
