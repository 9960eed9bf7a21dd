/*
 * Builds the shared history state and supplies the system clocks. make_history_state replaces any
 * empty clock function with the system one, so a caller can set only the clock it wants to
 * control.
 */
#include "server/history/state.h"

#include "core/wall_clock.h"

namespace qel::history {

std::int64_t system_wall_ms() { return wall_clock_ms(); }

HistoryClocks system_clocks() { return {system_wall_ms, [] { return MonoClock::now(); }}; }

// Example with a ttl of 60 s and stored_at at 100 s: now 130 s is fresh, now 160 s is stale, and
// now 90 s is fresh because stored_at lies after it.
bool is_fresh(MonoClock::time_point stored_at, MonoClock::time_point now, MonoClock::duration ttl) {
  return stored_at > now || now - stored_at < ttl;
}

std::shared_ptr<HistoryState> make_history_state(std::shared_ptr<platform::HttpClient> web_client,
                                                 std::shared_ptr<FundingLatest> funding_latest, VenueEndpoints venues,
                                                 HistoryClocks clocks) {
  auto s = std::make_shared<HistoryState>();
  s->web_client = std::move(web_client);
  s->funding_latest = std::move(funding_latest);
  s->venues = std::move(venues);
  s->clocks = std::move(clocks);
  if (!s->clocks.wall_ms) s->clocks.wall_ms = system_wall_ms;
  if (!s->clocks.monotonic) s->clocks.monotonic = [] { return MonoClock::now(); };
  return s;
}

}  // namespace qel::history
