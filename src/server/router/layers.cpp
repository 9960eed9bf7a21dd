/*
 * Implements two router layers: one logs requests that take at least two whole seconds and counts
 * requests in flight, the other marks HTML answers as not cacheable. The slow-request layer stores
 * its clock and counter in shared read-only state. It copies the request's path and query before
 * awaiting the inner handler. During that await an RAII guard holds one count in the counter.
 * Afterwards it measures the elapsed time and may log a warning. The no-cache layer only inspects
 * the response the inner handler returns.
 */
#include "server/router/layers.h"

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "server/log/log.h"

namespace qel::router {
namespace {

// Counts and millisecond totals stop at this value instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// On failure compare_exchange_weak reloads cur, so the loop retries until the increment lands or
// the value reaches kMax. Returns the new value, e.g. 4 becomes 5 and 5 is returned; at kMax
// nothing is stored and kMax is returned.
std::uint64_t saturating_increment(std::atomic<std::uint64_t>& n) {
  std::uint64_t cur = n.load();
  while (cur != kMax && !n.compare_exchange_weak(cur, cur + 1)) {
  }
  return cur == kMax ? kMax : cur + 1;
}

// Mirror of the increment: at zero nothing changes, so an unmatched decrement can never wrap the
// count to kMax.
void decrement_not_below_zero(std::atomic<std::uint64_t>& n) {
  std::uint64_t cur = n.load();
  while (cur != 0 && !n.compare_exchange_weak(cur, cur - 1)) {
  }
}

// Holds one count while it lives, so a request whose task is dropped counts out as well.
class InFlight {
 public:
  explicit InFlight(std::atomic<std::uint64_t>& n) : n_(n), at_start_(saturating_increment(n)) {}
  ~InFlight() { release(); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  // held_ makes release idempotent, so the explicit call after the handler and the destructor's
  // call decrement only once together.
  void release() {
    if (held_) decrement_not_below_zero(n_);
    held_ = false;
  }
  std::uint64_t at_start() const { return at_start_; }

 private:
  std::atomic<std::uint64_t>& n_;
  std::uint64_t at_start_;
  bool held_ = true;
};

struct SlowState {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::atomic<std::uint64_t>* in_flight;
};

boost::asio::awaitable<http::Response> slow_request(std::shared_ptr<const SlowState> s,
                                                    http::Request& req,
                                                    const http::Handler& next) {
  // Copied before the await because next receives req by non-const reference and may change it.
  std::string path(req.path());
  if (path.empty()) path = "/";
  const auto query = req.query();
  std::string query_text = query ? std::string(*query) : std::string();
  const auto start = s->now();
  InFlight guard(*s->in_flight);
  http::Response resp = co_await next(req);
  // Released as soon as the response exists, so the count covers only time spent in the inner
  // layers. If the coroutine is destroyed while suspended, the guard's destructor releases
  // instead.
  guard.release();
  const auto elapsed = s->now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A negative elapsed time, possible only with an injected clock, logs nothing.
  if (ns >= 0) {
    const auto secs = static_cast<std::uint64_t>(ns / 1'000'000'000);
    const auto sub_ms = static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
    // Requires two whole seconds: 1.999 s gives secs 1 and no log. For example, ns 2,345,678,901
    // gives secs 2, sub_ms 345 and ms 2345.
    if (secs > 1) {
      const std::uint64_t ms =
          secs > (kMax - sub_ms) / 1000 ? kMax : secs * 1000 + sub_ms;
      const unsigned status = static_cast<unsigned>(resp.status);
      log::warn("slow request", log::field("path", path), log::field("query", query_text),
                log::field("ms", ms), log::field("in_flight_at_start", guard.at_start()),
                log::field("status", status));
    }
  }
  co_return resp;
}

bool visible_ascii_or_tab(std::string_view v) {
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is allowed; control bytes and bytes 0x7f and above reject the whole value.
    if (u != '\t' && (u < 0x20 || u >= 0x7f)) return false;
  }
  return true;
}

boost::asio::awaitable<http::Response> no_cache(http::Request& req, const http::Handler& next) {
  http::Response resp = co_await next(req);
  const auto type = resp.headers.get("content-type");
  // The prefix test is case-sensitive: "text/html; charset=utf-8" matches but "TEXT/HTML" does
  // not. substr on a shorter value returns all of it, so it cannot throw.
  if (type && visible_ascii_or_tab(*type) && type->substr(0, 9) == "text/html") {
    resp.headers.set("cache-control", "no-cache, must-revalidate");
  }
  co_return resp;
}

}  // namespace

// A function-local static, initialised once and shared by every layer built without its own
// counter.
std::atomic<std::uint64_t>& requests_in_flight() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

Layer slow_request_layer(SlowRequestOptions options) {
  auto s = std::make_shared<SlowState>();
  s->now = options.now ? std::move(options.now) : [] { return std::chrono::steady_clock::now(); };
  s->in_flight = options.in_flight ? options.in_flight : &requests_in_flight();
  // Converted to a const shared_ptr so that all requests through this layer share the state
  // read-only.
  return [s = std::shared_ptr<const SlowState>(std::move(s))](http::Request& req,
                                                              const http::Handler& next) {
    return slow_request(s, req, next);
  };
}

Layer html_no_cache_layer() {
  return [](http::Request& req, const http::Handler& next) { return no_cache(req, next); };
}

}  // namespace qel::router
