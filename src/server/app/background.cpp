#include "server/app/background.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/log/log.h"

namespace qel::app {

void StopFlag::request_stop() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool StopFlag::stop_requested() const {
  std::lock_guard lock(m_);
  return stop_;
}

bool StopFlag::sleep_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(m_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

boost::asio::awaitable<bool> StopFlag::async_sleep_for(std::chrono::nanoseconds d) const {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex);
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return true;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return false;
}

WorkPeriods work_periods(int refresh_ms) {
  WorkPeriods p;
  p.venue_refresh = std::chrono::milliseconds(std::max(refresh_ms, 1000));
  return p;
}

BackgroundWork::BackgroundWork(boost::asio::any_io_executor executor, bool offline)
    : executor_(std::move(executor)), offline_(offline) {}

void BackgroundWork::start_thread(std::function<void(const StopFlag&)> body) {
  std::thread([stop = stop_, body = std::move(body)] { body(*stop); }).detach();
  ++threads_;
}

namespace {

// Keeps the body (and whatever it captured) alive for as long as its task runs.
boost::asio::awaitable<void> run_task(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const StopFlag>)> body,
    std::shared_ptr<const StopFlag> stop) {
  co_await body(std::move(stop));
}

}  // namespace

void BackgroundWork::start_task(
    std::function<boost::asio::awaitable<void>(std::shared_ptr<const StopFlag>)> body) {
  boost::asio::co_spawn(executor_, run_task(std::move(body), stop_), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::error("background task failed", log::field("e", std::string(ex.what())));
    } catch (...) {
      log::error("background task failed");
    }
  });
  ++tasks_;
}

bool offline_from_env() {
  const char* v = std::getenv("QEL_OFFLINE");
  return v && *v;
}

void start_background_work(const AppStatePtr& /*state*/, BackgroundWork& work,
                           const WorkPeriods& /*periods*/) {
  if (work.offline()) {
    log::info("offline: background work that would leave this machine is not started",
              log::field("variable", "QEL_OFFLINE"));
  }
}

}  // namespace qel::app
