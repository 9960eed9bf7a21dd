#pragma once
// The one-shot shutdown signal that ends serving, and the watcher that fires it on SIGINT or
// SIGTERM.
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qel::http {

class ShutdownSignal {
 public:
  explicit ShutdownSignal(boost::asio::any_io_executor ex);
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Fires the signal; later calls do nothing. Safe from any thread.
  void request();
  bool requested() const { return requested_.load(); }
  // Completes once the signal has fired (at once when it already has).
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::atomic<bool> requested_{false};
  std::shared_ptr<Impl> impl_;
};

struct ShutdownHooks {
  // Called once, when the first signal comes, before the shutdown signal fires.
  std::function<void()> on_requested;
  // Called when the handlers cannot be installed, with the system's text; serving goes on
  // without them.
  std::function<void(const std::string& error)> on_install_failed;
  // Called for every signal after the first, while the watcher lives: the operator asks again
  // while serving still waits on requests that have not ended.
  std::function<void()> on_repeated;
};

// Watches the process signals for as long as it lives; the first of them fires `signal`, which
// must outlive the watcher.
class ShutdownWatcher {
 public:
  ShutdownWatcher(boost::asio::any_io_executor ex, ShutdownSignal& signal, ShutdownHooks hooks,
                  std::vector<int> signals = {SIGINT, SIGTERM});
  ~ShutdownWatcher();
  ShutdownWatcher(const ShutdownWatcher&) = delete;
  ShutdownWatcher& operator=(const ShutdownWatcher&) = delete;

  // Whether every signal handler is in place.
  bool installed() const { return installed_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  bool installed_ = false;
};

}  // namespace qel::http
