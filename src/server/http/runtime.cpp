/*
 * Sizes and starts the runtime's threads: N workers that share one io_context, N single-threaded
 * connection contexts each run by its own thread, and the blocking pool. N comes from the affinity
 * mask when no count is given. Work guards keep every context running while it is idle. stop drops
 * the guards and stops the contexts, and the destructor then joins all threads before it stops and
 * joins the blocking pool.
 */
#include "server/http/runtime.h"

#include <sched.h>

#include <algorithm>

namespace qel::http {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // sched_getaffinity with pid 0 reads the calling thread's mask. If that call fails or the mask
  // is empty, hardware_concurrency is used, and max keeps the result at 1 when it reports 0.
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
unsigned or_cores(unsigned n) { return n != 0 ? n : usable_cores(); }
}  // namespace

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : io_(static_cast<int>(or_cores(worker_threads))), blocking_(or_cores(blocking_threads)) {
  guard_.emplace(io_.get_executor());
  unsigned n = or_cores(worker_threads);
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
  for (unsigned i = 0; i < n; ++i) {
    auto& io = connection_ios_.emplace_back(std::make_unique<boost::asio::io_context>(1));
    connection_guards_.emplace_back(io->get_executor());
    connection_threads_.emplace_back([ctx = io.get()] { ctx->run(); });
  }
}

std::vector<boost::asio::any_io_executor> Runtime::connection_executors() {
  std::vector<boost::asio::any_io_executor> out;
  for (auto& io : connection_ios_) out.emplace_back(io->get_executor());
  return out;
}

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  connection_guards_.clear();
  for (auto& io : connection_ios_) io->stop();
}

Runtime::~Runtime() {
  stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  for (auto& t : connection_threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace qel::http
