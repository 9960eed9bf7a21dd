/*
 * Answers the bar-clock query with the bucket that holds the current second. It reads "tf"
 * (default "1m"), takes one clock reading and reports open, close and width in seconds. The
 * handler only parses the query and calls bar_clock with that reading.
 */
#include "server/footprint/bar_clock.h"

#include <chrono>
#include <string>

#include "core/timeframe.h"
#include "core/wide.h"
#include "json/writer.h"
#include "server/own/answers.h"

namespace qel::footprint {

http::Response bar_clock(const router::QueryMap& query, std::int64_t now_ms) {
  auto it = query.find("tf");
  const std::string tf = it == query.end() ? std::string("1m") : it->second;
  auto timeframe = parse_timeframe(tf);
  if (!timeframe) return own::error_reply(400, timeframe.error());
  // A negative clock reading counts as 0. floor_div then drops the milliseconds, so
  // 1'700'000'000'999 ms gives 1'700'000'000 s, and open and close are taken around that second.
  const std::int64_t now = floor_div<std::int64_t>(now_ms < 0 ? 0 : now_ms, 1000);
  const std::int64_t open = bucket_start(*timeframe, now);
  const std::int64_t close = bucket_end(*timeframe, now);
  Json body = Json::object();
  body["timeframe"] = tf;
  body["open"] = open;
  body["close"] = close;
  // The width is close minus open, saturating, so an extreme bucket cannot overflow the
  // subtraction.
  body["bucket_secs"] = saturating_sub(close, open);
  body["now"] = now;
  return http::Response::json(200, to_json_text(body));
}

http::Handler bar_clock_handler(NowMs now_ms) {
  return [now_ms = std::move(now_ms)](http::Request& req) -> boost::asio::awaitable<http::Response> {
    auto query = router::query_map(req);
    if (!query) co_return std::move(query.error());
    co_return bar_clock(*query, now_ms());
  };
}

}  // namespace qel::footprint
