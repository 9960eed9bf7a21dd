#pragma once
// GET /api/timeframe: where the current bar of a timeframe opens and closes by the server's
// clock, on the same bucket grid as the footprint and candle bars.
#include <cstdint>
#include <functional>

#include "core/wall_clock.h"
#include "server/http/handler.h"
#include "server/router/extract.h"

namespace qel::footprint {

// Milliseconds since 1970 (0 when the clock reads earlier).
using NowMs = std::function<std::int64_t()>;
using qel::wall_clock_ms;

// The answer for a query map: 200 {"timeframe","open","close","bucket_secs","now"} or 400
// {"error"} with the timeframe parser's text. "tf" absent means "1m"; present but empty is refused.
http::Response bar_clock(const router::QueryMap& query, std::int64_t now_ms);
// The route handler (reads the query, no blocking work).
http::Handler bar_clock_handler(NowMs now_ms = wall_clock_ms);

}  // namespace qel::footprint
