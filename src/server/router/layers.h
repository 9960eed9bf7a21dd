#pragma once
// The router's own global layers: the slow-request log and the no-cache header of HTML answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "server/router/router.h"

namespace qel::router {

// Requests inside the slow-request layer whose response does not exist yet, process-wide.
std::atomic<std::uint64_t>& requests_in_flight();

struct SlowRequestOptions {
  // Monotonic clock; the steady clock unless a test gives its own.
  std::function<std::chrono::steady_clock::time_point()> now;
  // The count to keep; requests_in_flight() unless a test gives its own.
  std::atomic<std::uint64_t>* in_flight = nullptr;
};

// Counts the request in while the inner layers produce its response (a request abandoned
// before then is counted out too), and logs WARN "slow request" with path, query, ms,
// in_flight_at_start and status when that took two whole seconds or more. The response is
// returned unchanged.
Layer slow_request_layer(SlowRequestOptions options = {});

// Sets "cache-control: no-cache, must-revalidate" (replacing every earlier value) on answers
// whose first content type is visible ASCII and begins with "text/html".
Layer html_no_cache_layer();

}  // namespace qel::router
