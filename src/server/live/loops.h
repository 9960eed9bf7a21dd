#pragma once
// The worker loops that keep venue sources fresh. Each takes a period and a stop flag (tests and
// shutdown), and no exception ever leaves a loop: a failed pass is logged and the next follows.
#include <atomic>
#include <chrono>
#include <string>

#include "server/live/venue_source.h"

namespace qel {

// Warns "live footprint refresh failed" at the first failure after a success (or at the first
// refresh); further failures in a row stay quiet.
class RefreshWarning {
 public:
  void on_success() { quiet_ = false; }
  void on_failure(const std::string& why);

 private:
  bool quiet_ = false;
};

// One pass of the chart source's loop: refresh, with failures (and exceptions) reported.
void live_refresh_once(VenueSource& source, RefreshWarning& warning);
// Refresh at once, then sleep `period` and refresh again until `stop` is set.
void live_refresh_loop(VenueSource& source, std::chrono::nanoseconds period, const std::atomic<bool>& stop);
// The chart source's thread body: its own refresh period, never stopping.
void live_refresh_loop(VenueSource& source);

// Refreshes every source whose capture directory is a directory; a failure is logged at DEBUG
// ("venue refresh failed", venue, why) and the next source follows.
void refresh_sources(const VenueSourceList& sources);
void refresh_sources_forever(const VenueSourceList& sources, std::chrono::nanoseconds period,
                             const std::atomic<bool>& stop);
void refresh_sources_forever(const VenueSourceList& sources, std::chrono::nanoseconds period);

// The period of the venue-list threads: max(refresh_ms, 1000) milliseconds.
std::chrono::nanoseconds venue_refresh_period(std::int64_t refresh_ms);

// Sleeps up to `period`, waking early when `stop` is set.
void sleep_unless_stopped(std::chrono::nanoseconds period, const std::atomic<bool>& stop);

}  // namespace qel
