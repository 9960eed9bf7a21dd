#pragma once
// The footprint route over a temporary data directory: the chart source as a static export or
// as a live binance-usdm source with injected bars, 10-second venue sources with injected bars,
// candle and archive files, a clock the test sets, and the log kept.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/civil_time.h"
#include "json/reader.h"
#include "server/footprint/route.h"
#include "server/router/router.h"
#include "support/footprint_log_sink.h"
#include "support/footprint_stubs.h"

namespace qel::footprint::test {

inline constexpr std::int64_t kDaySecs = 86'400;
inline constexpr std::int64_t kTestDay = 19'900;                         // 2024-06-27
inline constexpr std::int64_t kNoon = kTestDay * kDaySecs + 43'200;    // seconds

// One trade for a bar: price and size as text, side 'b' (buy) or 's' (sell).
struct Fill {
  std::int64_t ms;
  const char* price;
  const char* size;
  char side;
};

inline Decimal dec(std::string_view text) { return parse_decimal_1e9(text).value(); }

// Bars of `bar_seconds` built from the fills, as a venue source's refresh would build them.
inline std::shared_ptr<const LiveSnapshot> snapshot_of(const std::vector<Fill>& fills, std::int64_t bar_seconds,
                                                       Venue venue, std::string_view symbol) {
  BarAccumulator acc = new_bar_accumulator(bar_seconds);
  const Instrument instrument{venue, make_symbol(symbol).value()};
  for (const Fill& f : fills)
    accumulate_fill(acc,
                    TradeFill{f.ms * 1'000'000, dec(f.price), dec(f.size),
                              f.side == 'b' ? TradeAggressor::Buy : TradeAggressor::Sell},
                    instrument);
  auto snap = std::make_shared<LiveSnapshot>();
  for (LiveBar& bar : accumulated_bars(acc)) snap->bars.push_back(std::make_shared<const LiveBar>(std::move(bar)));
  snap->segments_read = snap->segments_available = 1;
  return snap;
}

// A venue source whose capture directory exists and whose latest snapshot is the given one.
inline std::shared_ptr<VenueSource> injected_source(const std::filesystem::path& data, std::string_view venue_name,
                                                    Venue venue, std::string_view symbol,
                                                    std::shared_ptr<const LiveSnapshot> snap) {
  auto s = new_venue_source(data, venue_name, symbol, std::chrono::milliseconds(100));
  s->venue = venue;
  s->bar_seconds = 10;
  std::filesystem::create_directories(s->capture_dir);
  *s->snapshot.write() = std::move(snap);
  return s;
}

class FootprintRouteFixture : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return tmp_.path() / "data"; }
  std::filesystem::path config() const { return tmp_.path() / "config"; }
  std::filesystem::path export_path() const { return tmp_.path() / "footprint.json"; }

  void SetUp() override {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(config());
    // Complete settings: no fall-back note in the log unless a test removes them.
    std::ofstream(config() / "weights.toml")
        << "[orderflow_marks]\noi_approach_bars = 12\noi_hold_bars = 20\noi_spike_multiple = 3.0\n"
           "baseline_bars = 96\nflush_multiple = 5.0\nflush_dominance = 2.0\nimbalance_ratio = 3.0\n"
           "imbalance_min_volume = 0.5\nimbalance_min_rows = 3\nimbalance_zone_bars = 100\n"
           "[oi_state]\nprice_flat_band_pct = 0.02\noi_flat_band_pct = 0.1\ncvd_flat_band_pct = 0.5\n";
    ctx_.config_dir = config();
    ctx_.candles = history::new_candle_store(data());
    ctx_.archive = new_footprint_archive(data());
    ctx_.archived_marks = std::make_shared<MarksMemo>();
    ctx_.now_ms = [this] { return now_ms_; };
  }

  // The chart source: the static export written from `doc` (no live capture directory).
  void static_chart(const Json& doc) {
    std::ofstream(export_path()) << doc.dump();
    ctx_.chart_source = new_footprint_source(export_path(), data(), std::chrono::milliseconds(100));
    ASSERT_EQ(ctx_.chart_source->kind, FootprintSource::Kind::StaticExport);
  }
  // The chart source: live binance-usdm BTCUSDT minute bars from the fills.
  void live_chart(const std::vector<Fill>& fills) {
    std::filesystem::create_directories(
        new_venue_source(data(), "binance-usdm", "BTCUSDT", std::chrono::milliseconds(100))->capture_dir);
    ctx_.chart_source = new_footprint_source(export_path(), data(), std::chrono::milliseconds(100));
    ASSERT_EQ(ctx_.chart_source->kind, FootprintSource::Kind::Live);
    *ctx_.chart_source->live->snapshot.write() = snapshot_of(fills, 60, Venue::BinanceUsdm, "BTCUSDT");
  }

  http::Handler router() {
    router::RouteGroup g;
    g.get("/api/footprint", footprint_handler(std::make_shared<const FootprintContext>(ctx_)));
    router::Router r;
    r.merge(g);
    return r.build();
  }

  struct Answer {
    int status = 0;
    std::string body;
    Json json;
  };
  // The answer of the router (behind `layer_` when set), run on `ioc_`.
  Answer get(const std::string& query) {
    http::Handler h = router();
    if (layer_) h = router::with_layer(layer_, std::move(h));
    http::Request req("GET", "/api/footprint" + (query.empty() ? std::string() : "?" + query));
    std::optional<http::Response> out;
    boost::asio::co_spawn(
        ioc_, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await h(req)); }, boost::asio::detached);
    ioc_.restart();
    ioc_.run();
    Answer a;
    a.status = out->status;
    a.body = out->body;
    a.json = Json::parse(a.body, nullptr, false);
    return a;
  }

  boost::asio::io_context ioc_;
  router::Layer layer_;
  testing::FootprintTempDir tmp_;
  testing::KeptLog log_;
  FootprintContext ctx_;
  std::int64_t now_ms_ = (kNoon + 600) * 1000;
};

// A bar of the export: known layout, levels {"p","b","a"}.
inline Json export_bar(std::int64_t t, std::vector<std::array<double, 3>> levels) {
  Json bar = Json::object();
  bar["t"] = t;
  bar["o"] = 65000.0;
  bar["h"] = 65010.0;
  bar["l"] = 64990.0;
  bar["c"] = 65005.0;
  bar["trades"] = 3;
  bar["volume"] = 4.5;
  bar["delta"] = 0.5;
  Json lv = Json::array();
  for (const auto& l : levels) lv.push_back(Json{{"p", l[0]}, {"b", l[1]}, {"a", l[2]}});
  bar["levels"] = std::move(lv);
  if (!levels.empty()) {  // an analysed bar: the imbalance view re-marks only these
    bar["poc"] = levels.front()[0];
    bar["val"] = levels.front()[0];
    bar["vah"] = levels.back()[0];
  }
  return bar;
}

inline Json export_doc(std::string_view instrument, Json bars) {
  Json doc = Json::object();
  doc["instrument"] = instrument;
  doc["source"] = "export";
  doc["aggregation"] = 10;
  doc["display_tick"] = 1.0;
  doc["native_tick"] = 0.1;
  doc["bars"] = std::move(bars);
  return doc;
}

inline std::vector<std::int64_t> bar_times(const Json& answer) {
  std::vector<std::int64_t> out;
  for (const Json& b : answer.at("bars")) out.push_back(b.at("t").get<std::int64_t>());
  return out;
}

}  // namespace qel::footprint::test
