/*
 * Builds the footprint answer for one request. footprint_view checks the imbalance overrides,
 * loads the marks settings, parses the timeframe, picks the seconds or minutes path and finally
 * applies the imbalance view. Without a since, the minutes path merges older candle history and
 * archived cells into the chart's bars, caps them, trims them by before and limit, and strips old
 * levels. get_footprint parses the query on the coroutine and hands a FootprintRouteJob to the
 * blocking pool. The job holds the context by shared pointer and the query by value, so the
 * settings file and the stores are read off the coroutine.
 */
#include "server/footprint/route.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "analysis/footprint/shape.h"
#include "analysis/signals/settings.h"
#include "core/timeframe.h"
#include "core/wide.h"
#include "server/aggregated/venue_aggregate.h"
#include "server/footprint/query.h"
#include "server/history/candle_merge.h"
#include "server/log/log.h"
#include "server/own/answers.h"
#include "server/own/blocking.h"

namespace qel::footprint {
namespace {

constexpr std::int64_t kNativeSecondBars = 10;    // seconds of the native sub-minute bars
constexpr std::uint32_t kDefaultRows = 10;        // seconds path rows; history fill aggregation
constexpr std::uint32_t kMaxSecondRows = 1000;
constexpr std::uint64_t kValueAreaPermille = 700;
constexpr std::uint64_t kOlderCandleBars = 70'000;
constexpr std::uint64_t kRecentCandleBars = 20'000;
constexpr std::int64_t kDefaultCellDepthMs = 259'200'000;  // 3 days
constexpr std::int64_t kMaxCellWindowMs = 3'888'000'000;   // 45 days
constexpr std::int64_t kMaxArchiveDays = 45;
// Equals 31 × 1440, and is used as the bar span for every timeframe whose unit is not minutes.
constexpr std::int64_t kMonthMinutes = 44'640;
constexpr double kDefaultNativeTick = 0.1;
constexpr std::int64_t kDefaultFootprintDays = 7;

using Failure = http::Response;

Failure bad_request(std::string text) { return own::error_reply(400, std::move(text)); }

// Only a string instrument equal to the bare or venue-prefixed BTCUSDT gets history filled; an
// absent or other instrument skips it.
bool is_chart_instrument(const FootprintDoc& doc) {
  const Json* instrument = doc.get("instrument");
  if (!instrument || !instrument->is_string()) return false;
  const auto& s = instrument->get_ref<const std::string&>();
  return s == "BTCUSDT" || s == "binance-usdm:BTCUSDT";
}

// The seconds path: the binance-usdm aggregate of the 10-second sources, its bars re-bucketed
// unless they are the native ten seconds.
Expected<FootprintDoc, Failure> seconds_answer(const FootprintContext& ctx, const router::QueryMap& query,
                                               const Timeframe& tf, std::optional<std::int64_t> since) {
  // A missing or unreadable rows gives 10, and any value is then held in 1..1000, so 0 becomes 1
  // and 5000 becomes 1000.
  std::uint32_t rows = query_number<std::uint32_t>(query, "rows").value_or(kDefaultRows);
  rows = std::clamp<std::uint32_t>(rows, 1, kMaxSecondRows);
  const std::vector<std::string> names{std::string(kArchiveVenue)};
  // Native ten-second bars are returned as aggregated. Any other seconds count also passes tf and
  // the 700-permille value area, so the aggregate re-buckets them.
  if (tf.count == kNativeSecondBars) return venue_aggregate_json(ctx.sources_10s, names, {}, since, rows);
  return venue_aggregate_json(ctx.sources_10s, names, {}, since, rows, tf, kValueAreaPermille);
}

// Candle history and archived cells merged before (and into the holes of) the chart's bars.
// Bars the cap would drop next are only counted, never built.
history::CappedMerge history_fill(const FootprintContext& ctx, const router::QueryMap& query,
                                  std::string_view timeframe, FootprintDoc answer) {
  auto tf = parse_timeframe(timeframe);
  // An unparsable timeframe leaves the answer untouched with nothing dropped.
  if (!tf) return {std::move(answer), 0};
  // live_start is where the older candles must stop. It is the chart source's first live bar, else
  // the answer's first bar time (seconds × 1000), else no limit.
  std::int64_t live_start = std::numeric_limits<std::int64_t>::max();
  if (auto first = earliest_live_bar_ms(*ctx.chart_source)) {
    live_start = *first;
  } else if (answer.has_bars() && !answer.bars().empty()) {
    if (auto t = bar_time(answer.bars().front())) live_start = saturating_mul(*t, 1000);
  }
  auto older = history::load_candle_bars(*ctx.candles, kChartSymbol, live_start, *tf, kOlderCandleBars);
  // With no older candles there is nothing to merge, so the archive block and the archived-bar
  // analysis below are skipped too.
  if (older.empty()) return {std::move(answer), 0};
  // A bar's span in ms. A minutes timeframe gives count × 60'000, so 15m gives 900'000.
  const std::int64_t span_ms = saturating_mul(tf->unit == TimeUnit::Minutes ? tf->count : kMonthMinutes, 60'000);
  // history_end is where the last older candle ends. With no "cells", the cell window covers the 3
  // days before it. An explicit cells is cut at history_end and at 45 days past its start.
  const std::int64_t history_end = saturating_add(older.back().t, span_ms);
  const std::int64_t cells_from =
      query_number<std::int64_t>(query, "cells").value_or(saturating_sub(history_end, kDefaultCellDepthMs));
  // With history_end 1'000'000'000'000 and no "cells", cells_from is 999'740'800'000 and cells_to
  // is history_end.
  const std::int64_t cells_to = std::min(saturating_add(cells_from, kMaxCellWindowMs), history_end);

  // The archive rows are read at the answer's own tick and aggregation so that they match its
  // levels. Absent or wrongly typed fields fall back to 0.1 and 10.
  double native_tick = kDefaultNativeTick;
  if (const Json* v = answer.get("native_tick"); v && v->is_number()) native_tick = v->get<double>();
  std::uint32_t aggregation = kDefaultRows;
  // Accepts an unsigned or a non-negative signed integer that fits in 32 bits; a larger or
  // negative value keeps 10.
  if (const Json* v = answer.get("aggregation"); v && v->is_number_unsigned()) {
    const auto a = v->get<std::uint64_t>();
    if (a <= std::numeric_limits<std::uint32_t>::max()) aggregation = static_cast<std::uint32_t>(a);
  } else if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0 &&
             v->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    aggregation = static_cast<std::uint32_t>(v->get<std::int64_t>());
  }
  ArchiveLevels cells =
      archive_levels(*ctx.archive, kArchiveVenue, kChartSymbol, cells_from, cells_to, aggregation, native_tick);

  // A clock reading before 1970 counts as 0.
  const std::int64_t now_ms = std::max<std::int64_t>(ctx.now_ms(), 0);
  // The merge takes only the recent bars from the answer's first bar on (the holes between its
  // bars): the candles before it are not aggregated.
  std::int64_t recent_from = std::numeric_limits<std::int64_t>::min();
  if (answer.has_bars() && !answer.bars().empty())
    if (auto t = bar_time(answer.bars().front())) recent_from = saturating_mul(*t, 1000);
  // Recent candles run up to now, at most 20'000 of them, from recent_from on; with no bars in the
  // answer there is no lower limit.
  auto recent = history::load_candle_bars(*ctx.candles, kChartSymbol, now_ms, *tf, kRecentCandleBars, recent_from);
  // The dropped count comes back beside the merged document, and minutes_answer passes it to
  // cap_bars.
  auto [merged, dropped] = history::merge_candle_history_capped(std::move(answer), older, recent, cells.minutes,
                                                                span_ms, kFootprintBarCap);
  // The archive block records the cell window and row height that were used; it is attached only
  // when the merge yields an object.
  if (merged.is_object()) {
    Json archive = Json::object();
    archive["built"] = archive_has_days(*ctx.archive, kArchiveVenue, kChartSymbol);
    archive["cells_from"] = cells_from;
    archive["cells_to"] = cells_to;
    archive["row_ticks"] = cells.row_height;
    archive["max_days"] = kMaxArchiveDays;
    archive["venue"] = kArchiveVenue;
    merged.set("archive", std::move(archive));
  }
  // Archived bars whose rows do not read back exactly are counted and logged rather than failing
  // the whole answer.
  const auto counts = analyse_archived_bars(merged, *ctx.archived_marks);
  if (counts.unreadable > 0)
    log::warn("archived footprint bars whose rows would not read back exactly were left unanalysed",
              log::field("bars", counts.unreadable));
  return {std::move(merged), dropped};
}

// The minutes path: the chart's source, and without a since its history and trimming.
Expected<FootprintDoc, Failure> minutes_answer(const FootprintContext& ctx, const router::QueryMap& query,
                                               std::string_view timeframe, std::optional<std::int64_t> since) {
  // Any read error's text is answered as a 400.
  auto read = read_footprint(*ctx.chart_source, timeframe, since, query_number<std::uint32_t>(query, "rows"));
  if (!read) return unexpected(bad_request(std::move(read.error())));
  FootprintDoc answer = std::move(*read);
  if (since) return answer;  // an incremental answer gets no history and no trimming
  std::size_t dropped = 0;
  if (answer.is_object() && is_chart_instrument(answer)) {
    auto filled = history_fill(ctx, query, timeframe, std::move(answer));
    answer = std::move(filled.doc);
    dropped = filled.dropped;
  }
  // On the full path cap_bars runs whether or not history was merged, with dropped 0 when it was
  // not.
  cap_bars(answer, dropped);
  // before is applied first, so limit counts only the bars it leaves.
  if (auto before = query_number<std::int64_t>(query, "before"); before && answer.has_bars())
    history::retain_rows_before(answer.bars(), *before);
  if (auto limit = query_number<std::uint64_t>(query, "limit"); limit && answer.has_bars()) {
    // limit 0 is read as 1. The oldest bars are erased, so 500 bars with limit 200 keep the last
    // 200.
    const std::uint64_t keep = std::max<std::uint64_t>(*limit, 1);
    auto& bars = answer.bars();
    if (bars.size() > keep) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(keep));
  }
  // footprint_days defaults to 7, and strip_old_levels gets the clock clamped at 0.
  const std::int64_t days = query_number<std::int64_t>(query, "footprint_days").value_or(kDefaultFootprintDays);
  strip_old_levels(answer, days, std::max<std::int64_t>(ctx.now_ms(), 0));
  return answer;
}

}  // namespace

Expected<FootprintDoc, http::Response> footprint_view(const FootprintContext& ctx, const router::QueryMap& query) {
  // The overrides are checked first, so a bad imb_* value is refused before any settings file or
  // bar store is read.
  auto overrides = read_imbalance_overrides(query);
  if (!overrides) return unexpected(bad_request(std::move(overrides.error())));

  auto loaded = load_orderflow_marks_settings(ctx.config_dir);
  // Incremental since requests log the settings fallback at debug level; full requests log it as a
  // warning.
  if (loaded.warning) {
    if (query.contains("since"))
      log::debug("order-flow marks and footprint outline fell back", log::field("why", *loaded.warning));
    else
      log::warn("order-flow marks and footprint outline fell back", log::field("why", *loaded.warning));
  }
  const ImbalanceConfig config = imbalance_settings(loaded.settings);

  auto tf_it = query.find("timeframe");
  const std::string timeframe = tf_it == query.end() ? std::string("1m") : tf_it->second;
  // A since that is present but not a whole number counts as absent, which gives a full answer.
  const auto since = query_number<std::int64_t>(query, "since");
  auto tf = parse_timeframe(timeframe);
  if (!tf) return unexpected(bad_request(std::move(tf.error())));

  // Seconds timeframes take the 10-second aggregate; any other unit takes the chart source path.
  auto answer = tf->unit == TimeUnit::Seconds ? seconds_answer(ctx, query, *tf, since)
                                              : minutes_answer(ctx, query, timeframe, since);
  if (!answer) return answer;
  // Runs on both paths, incremental answers included, with the request's overrides over the
  // configured settings.
  apply_imbalance_view(*overrides, *answer, config);
  return answer;
}

http::Response FootprintRouteJob::operator()() const {
  auto view = footprint_view(*context, query);
  // A refused view is already a complete error answer and is sent as it is.
  if (!view) return std::move(view.error());
  return http::Response::json(200, footprint_text(*view));
}

FootprintRouteJob footprint_route_job(std::shared_ptr<const FootprintContext> context, router::QueryMap query) {
  return FootprintRouteJob{std::move(context), std::move(query)};
}

boost::asio::awaitable<http::Response> get_footprint(std::shared_ptr<const FootprintContext> context,
                                                     http::Request& req) {
  auto query = router::query_map(req);
  if (!query) co_return std::move(query.error());
  // A named job moved into the pool: GCC 12 miscompiles init-captures of a lambda made inside a
  // co_await expression.
  FootprintRouteJob job = footprint_route_job(std::move(context), std::move(*query));
  auto done = co_await own::run_blocking(std::move(job));
  if (!done) co_return own::error_reply(500, "The request failed (" + done.error().text + ").");
  co_return std::move(*done);
}

http::Handler footprint_handler(std::shared_ptr<const FootprintContext> context) {
  // Each call copies the shared context pointer, so every job keeps the context alive until it
  // finishes.
  return [context = std::move(context)](http::Request& req) { return get_footprint(context, req); };
}

}  // namespace qel::footprint
