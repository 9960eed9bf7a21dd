/*
 * Runs refresh passes in a loop, either for the chart's single live source or for a whole venue
 * list, and catches every exception inside each pass so that a failing pass never ends its thread.
 * Between passes, sleep_unless_stopped waits in short slices while checking the stop flag. The
 * overloads without a flag use never_stop(), so they run until the process exits.
 */
#include "server/live/loops.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "server/log/log.h"

namespace qel {
namespace {

constexpr std::string_view kTarget = "qel_server::live";

// A function-local static, so every flagless overload shares this one flag, and nothing here ever
// sets it.
std::atomic<bool>& never_stop() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace

void RefreshWarning::on_failure(const std::string& why) {
  if (!quiet_) log::event(log::Level::Warn, kTarget, "live footprint refresh failed", log::field("why", why));
  // Set after logging, so a run of failures logs only its first one; only on_success clears it
  // again.
  quiet_ = true;
}

void live_refresh_once(VenueSource& source, RefreshWarning& warning) {
  try {
    auto r = refresh_venue_source(source);
    if (r)
      warning.on_success();
    else
      warning.on_failure(r.error());
  } catch (const std::exception& e) {
    warning.on_failure(e.what());
  } catch (...) {
    warning.on_failure("unknown failure");
  }
}

void sleep_unless_stopped(std::chrono::nanoseconds period, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + period;
  while (!stop.load(std::memory_order_relaxed)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Each slice is at most 50 ms, so a stop is noticed within about 50 ms. For example, a 1 s
    // period becomes about 20 slices, and a 30 ms remainder becomes one 30 ms slice.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(50)));
  }
}

void live_refresh_loop(VenueSource& source, std::chrono::nanoseconds period, const std::atomic<bool>& stop) {
  RefreshWarning warning;
  while (!stop.load(std::memory_order_relaxed)) {
    live_refresh_once(source, warning);
    sleep_unless_stopped(period, stop);
  }
}

void live_refresh_loop(VenueSource& source) { live_refresh_loop(source, source.refresh_period, never_stop()); }

void refresh_sources(const VenueSourceList& sources) {
  for (const auto& source : sources) {
    // Null entries and sources without a capture directory are skipped without a log line, so a
    // venue that was never recorded stays silent.
    if (!source || !is_directory_path(source->capture_dir)) continue;
    std::string why;
    try {
      auto r = refresh_venue_source(*source);
      if (r) continue;
      why = r.error();
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown failure";
    }
    log::event(log::Level::Debug, kTarget, "venue refresh failed", log::field("venue", display_venue(source->venue)),
               log::field("why", why));
  }
}

void refresh_sources_forever(const VenueSourceList& sources, std::chrono::nanoseconds period,
                             const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    refresh_sources(sources);
    sleep_unless_stopped(period, stop);
  }
}

void refresh_sources_forever(const VenueSourceList& sources, std::chrono::nanoseconds period) {
  refresh_sources_forever(sources, period, never_stop());
}

// Gives 1000 ms for 250 and 5000 ms for 5000; zero and negative values also give 1000 ms.
std::chrono::nanoseconds venue_refresh_period(std::int64_t refresh_ms) {
  return std::chrono::milliseconds(std::max<std::int64_t>(refresh_ms, 1000));
}

}  // namespace qel
