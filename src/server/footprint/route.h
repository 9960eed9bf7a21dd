#pragma once
// GET /api/footprint: the chart's footprint bars. Sub-minute bars come from the 10-second
// binance-usdm aggregate; minute-or-longer bars from the chart's footprint source, extended
// backwards with candle history and archived cells for the BTCUSDT chart and trimmed to a
// bounded answer; then the imbalance marks are set with the request's or the configured
// settings. The whole answer is built on the blocking pool before anything is sent.
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "analysis/footprint/doc.h"
#include "core/expected.h"
#include "server/analysis/archived.h"
#include "server/footprint/bar_clock.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"
#include "server/http/handler.h"
#include "server/live/chart_source.h"
#include "server/live/venue_source.h"
#include "server/router/extract.h"

namespace qel::footprint {

// The shared members the footprint answer reads; start-up takes them from the shared state.
struct FootprintContext {
  std::filesystem::path config_dir;  // where "weights.toml" lies
  std::shared_ptr<FootprintSource> chart_source;
  VenueSourceList sources_10s;
  std::shared_ptr<history::CandleStore> candles;
  std::shared_ptr<FootprintArchive> archive;
  std::shared_ptr<MarksMemo> archived_marks;
  NowMs now_ms = wall_clock_ms;
};

inline constexpr std::string_view kArchiveVenue = "binance-usdm";
inline constexpr std::string_view kChartSymbol = "BTCUSDT";

// The answer document, or the error answer (400 with {"error": text}).
Expected<FootprintDoc, http::Response> footprint_view(const FootprintContext& context,
                                                      const router::QueryMap& query);

// The blocking job: owns the shared members and the query and runs the view once, written
// whole (200 compact JSON, or the error answer).
struct FootprintRouteJob {
  std::shared_ptr<const FootprintContext> context;
  router::QueryMap query;
  http::Response operator()() const;
};
FootprintRouteJob footprint_route_job(std::shared_ptr<const FootprintContext> context, router::QueryMap query);

// The handler: reads the query, runs the job on the blocking pool and answers its result; a job
// that throws or is dropped answers 500 "The request failed ({})." with the pool's description.
boost::asio::awaitable<http::Response> get_footprint(std::shared_ptr<const FootprintContext> context,
                                                     http::Request& req);
http::Handler footprint_handler(std::shared_ptr<const FootprintContext> context);

}  // namespace qel::footprint
