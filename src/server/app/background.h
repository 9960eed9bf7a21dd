#pragma once
// The background work of the process: plain worker threads and tasks on the runtime, started at
// start-up and never joined; they end with the process. Tests stop them through the stop flag.
//
// A subsystem registers its work at its place in start_background_work:
//
//   work.start_thread([sources, period = periods.venue_refresh](const StopFlag& stop) {
//     while (!stop.stop_requested()) { refresh_sources(sources); stop.sleep_for(period); }
//   });
//   if (!work.offline()) work.start_task([client](std::shared_ptr<const StopFlag> stop) {
//     return funding_poll_task(client, stop);
//   });
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/app/app_state.h"
#include "server/app/notify_startup.h"

namespace qel::app {

// Set once to ask every piece of background work to end; nothing sets it while serving.
class StopFlag {
 public:
  void request_stop();
  bool stop_requested() const;
  // Sleeps `d`, or less when a stop is asked for; false when it was.
  bool sleep_for(std::chrono::nanoseconds d) const;
  // The same for tasks on the runtime (waits on a timer of the current executor, checking the
  // flag at least every 50 ms).
  boost::asio::awaitable<bool> async_sleep_for(std::chrono::nanoseconds d) const;
  // The same request as a plain flag, for loops that poll one.
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<bool> flag_{false};
};

// The periods of the background work; start-up derives them, tests give shorter ones.
struct WorkPeriods {
  // The venue-source refresh threads: max(refresh_ms, 1000) ms.
  std::chrono::milliseconds venue_refresh{1000};
  // The venue account poll.
  std::chrono::milliseconds position_poll{5000};
};

// The periods for a live refresh period of `refresh_ms`.
WorkPeriods work_periods(int refresh_ms);

class BackgroundWork {
 public:
  // `offline`: work that would leave this machine is not started (QEL_OFFLINE).
  BackgroundWork(boost::asio::any_io_executor executor, bool offline);

  // A plain operating-system thread (no name, default stack), detached.
  void start_thread(std::function<void(const StopFlag&)> body);
  // A task spawned onto the runtime, detached; an exception leaving it is logged.
  void start_task(std::function<boost::asio::awaitable<void>(std::shared_ptr<const StopFlag>)> body);

  bool offline() const { return offline_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const std::shared_ptr<StopFlag>& stop_flag() const { return stop_; }
  int threads_started() const { return threads_.load(); }
  int tasks_started() const { return tasks_.load(); }

 private:
  boost::asio::any_io_executor executor_;
  bool offline_;
  std::shared_ptr<StopFlag> stop_ = std::make_shared<StopFlag>();
  std::atomic<int> threads_{0};
  std::atomic<int> tasks_{0};
};

// QEL_OFFLINE set to a non-empty text.
bool offline_from_env();

// Starts the background work over the shared state, in its order. With `work.offline()` one
// INFO line says that nothing leaving this machine is started.
// `delivery`: the alarm queue's receiving end and the Notifier; its delivery task is started
// first, offline or not (it sends only what the operator set up).
void start_background_work(const AppStatePtr& state, BackgroundWork& work, const WorkPeriods& periods,
                           NotifyDelivery delivery = {});

}  // namespace qel::app
