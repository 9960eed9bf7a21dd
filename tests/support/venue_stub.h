#pragma once
// A stand-in for the venues' public REST endpoints on 127.0.0.1: canned replies by method and
// path (the handler sees the query), a request log, and builders of the replies the venues send
// (premium-index kline pages, funding-rate history pages). Unrouted requests get 404.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_stub.h"

namespace qel::test {

class VenueStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;
  VenueStub();

  // Routes "METHOD path" (no query) to a handler; a later call replaces an earlier one.
  void on(const std::string& method, const std::string& path, Handler h);
  // A fixed JSON reply.
  void json(const std::string& method, const std::string& path, int status, std::string body);

  std::string base() const { return stub_.base(); }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  // The logged requests whose path is `path`.
  std::vector<StubRequest> requests_to(const std::string& path) const;
  std::size_t count() const { return stub_.count(); }

 private:
  StubReply route(const StubRequest& req);
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  HttpStub stub_;
};

// The path of a request target; the value of a query key (none when absent).
std::string target_path(const std::string& target);
std::optional<std::string> query_value(const std::string& target, const std::string& key);

// A reply of HTML (what a block page or a maintenance page looks like).
StubReply html_reply(int status);
// Closes the connection without a reply.
StubReply dropped_reply();
// A JSON reply after `delay`.
StubReply slow_json(std::chrono::milliseconds delay, std::string body);

// Premium-index klines: `count` rows of `step_ms`, the newest opening at `newest_open_ms`,
// ascending, each [open time, o, h, l, c, ...] with o = `premium`.
std::string kline_page(std::int64_t newest_open_ms, std::size_t count, std::int64_t step_ms, double premium);
// Binance "fundingRate" rows (array) and Bybit "funding/history" rows (result.list, newest
// first as Bybit sends them): `count` rows 8 h apart, the newest at `newest_ms`.
std::string binance_funding_page(std::int64_t newest_ms, std::size_t count, double rate = 0.0001);
std::string bybit_funding_page(std::int64_t newest_ms, std::size_t count, double rate = 0.0001);

}  // namespace qel::test
