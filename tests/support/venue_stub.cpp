/*
 * Serves canned replies through an HttpStub whose script is route, which looks up "METHOD path"
 * with the query stripped and answers unrouted requests with a 404 JSON body. Free helpers split
 * targets into path and query values and build replies: HTML, dropped and delayed JSON replies,
 * and kline and funding pages whose times step back from a newest time by a fixed interval.
 */
#include "support/venue_stub.h"

#include <cstdio>

namespace qel::test {

namespace {

std::string num(double v) {
  char buf[64];
  // %.17g keeps enough digits for the text to read back as the same double.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

VenueStub::VenueStub() : stub_([this](const StubRequest& r) { return route(r); }) {}

void VenueStub::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(mu_);
  routes_[method + " " + path] = std::move(h);
}

void VenueStub::json(const std::string& method, const std::string& path, int status, std::string body) {
  on(method, path, [status, body = std::move(body)](const StubRequest&) { return stub_json(status, body); });
}

std::vector<StubRequest> VenueStub::requests_to(const std::string& path) const {
  std::vector<StubRequest> out;
  for (auto& r : stub_.requests()) {
    if (target_path(r.target) == path) out.push_back(r);
  }
  return out;
}

// The handler is copied under the lock and run after it is released, so a handler may itself call
// on() without deadlocking on mu_.
StubReply VenueStub::route(const StubRequest& req) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    auto it = routes_.find(req.method + " " + target_path(req.target));
    if (it != routes_.end()) h = it->second;
  }
  if (!h) return stub_json(404, R"({"code":-1,"msg":"no such route"})");
  return h(req);
}

// With no '?', find gives npos and the whole target is returned.
std::string target_path(const std::string& target) { return target.substr(0, target.find('?')); }

std::optional<std::string> query_value(const std::string& target, const std::string& key) {
  const auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  // The <= lets a trailing '&' yield a final empty pair. The first pair whose key matches wins,
  // and a key with no '=' yields an empty value.
  while (at <= rest.size()) {
    std::size_t amp = rest.find('&', at);
    if (amp == std::string::npos) amp = rest.size();
    const std::string pair = rest.substr(at, amp - at);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    at = amp + 1;
  }
  return std::nullopt;
}

StubReply html_reply(int status) {
  return stub_reply(status, {{"Content-Type", "text/html"}}, "<html><body>Service unavailable</body></html>");
}

StubReply dropped_reply() { return StubReply{"", std::chrono::milliseconds(0), true}; }

StubReply slow_json(std::chrono::milliseconds delay, std::string body) {
  StubReply r = stub_json(200, std::move(body));
  r.delay = delay;
  return r;
}

std::string kline_page(std::int64_t newest_open_ms, std::size_t count, std::int64_t step_ms, double premium) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // Oldest row first: count 3, step 60000 and newest 180000 give open times 60000, 120000 and
    // 180000, each row closing at t + step - 1.
    const std::int64_t t = newest_open_ms - static_cast<std::int64_t>(count - 1 - i) * step_ms;
    if (i) out += ",";
    out += "[" + std::to_string(t) + ",\"" + num(premium) + "\",\"" + num(premium * 2) + "\",\"" + num(-premium) +
           "\",\"" + num(premium) + "\",\"0\"," + std::to_string(t + step_ms - 1) + ",\"0\",60,\"0\",\"0\",\"0\"]";
  }
  return out + "]";
}

std::string binance_funding_page(std::int64_t newest_ms, std::size_t count, double rate) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    // Rows are 8 h (28,800,000 ms) apart, ascending to newest_ms.
    const std::int64_t t = newest_ms - static_cast<std::int64_t>(count - 1 - i) * 28'800'000;
    if (i) out += ",";
    out += R"({"symbol":"BTCUSDT","fundingTime":)" + std::to_string(t) + R"(,"fundingRate":")" + num(rate) +
           R"(","markPrice":"60000.0"})";
  }
  return out + "]";
}

std::string bybit_funding_page(std::int64_t newest_ms, std::size_t count, double rate) {
  std::string out = R"({"retCode":0,"retMsg":"OK","result":{"category":"linear","list":[)";
  for (std::size_t i = 0; i < count; ++i) {
    // Rows go newest first: row 0 is at newest_ms and row 1 is 8 h earlier.
    const std::int64_t t = newest_ms - static_cast<std::int64_t>(i) * 28'800'000;
    if (i) out += ",";
    out += R"({"symbol":"BTCUSDT","fundingRate":")" + num(rate) + R"(","fundingRateTimestamp":")" +
           std::to_string(t) + R"("})";
  }
  return out + "]}}";
}

}  // namespace qel::test
