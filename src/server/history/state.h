#pragma once
// What the funding and basis routes and the funding poller share: the outgoing client, the
// venues' base URLs, the newest funding poll, the route caches and the clocks. Start-up builds
// one and hands it to the routes; tests build their own with a stand-in's base URL and clocks
// they move by hand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/guarded.h"
#include "platform/http_client/http_client.h"
#include "server/own/async_lock.h"
#include "server/history/snapshot.h"
#include "server/history/venues.h"

namespace qel::history {

using MonoClock = std::chrono::steady_clock;

struct HistoryClocks {
  std::function<std::int64_t()> wall_ms;           // ms since 1970 (0 before it)
  std::function<MonoClock::time_point()> monotonic;
};
// The system's clocks.
HistoryClocks system_clocks();
std::int64_t system_wall_ms();

// Fresh while less than `ttl` has passed since `stored_at`, or when `stored_at` lies after now.
bool is_fresh(MonoClock::time_point stored_at, MonoClock::time_point now, MonoClock::duration ttl);

// One basis bar: open time in whole seconds, premium index × 10000 (basis points).
struct BasisRow {
  std::int64_t t = 0;
  double o = 0, h = 0, l = 0, c = 0;
};

struct BasisAnswerEntry {
  MonoClock::time_point stored_at;
  std::string answer;          // the JSON answer as sent
  std::vector<BasisRow> bars;  // its bars (empty when unavailable)
};
struct BasisRowsEntry {
  MonoClock::time_point stored_at;
  std::vector<BasisRow> rows;  // older klines gathered by paging back
};
struct FundingHistoryEntry {
  MonoClock::time_point filled_at;
  std::string history;  // the history object as JSON text
};

struct HistoryState {
  std::shared_ptr<platform::HttpClient> web_client;
  VenueEndpoints venues;
  std::shared_ptr<FundingLatest> funding_latest;
  HistoryClocks clocks;
  own::AsyncLocked<std::optional<FundingHistoryEntry>> funding_history_cache;
  own::AsyncLocked<std::unordered_map<std::string, BasisAnswerEntry>> basis_cache;
  own::AsyncLocked<std::unordered_map<std::string, BasisRowsEntry>> basis_history_cache;
};

std::shared_ptr<HistoryState> make_history_state(std::shared_ptr<platform::HttpClient> web_client,
                                                 std::shared_ptr<FundingLatest> funding_latest,
                                                 VenueEndpoints venues = {}, HistoryClocks clocks = system_clocks());

}  // namespace qel::history
