/*
 * Checks venue_aggregate_json, which sums the footprint bars of several venue sources by open time
 * and lists every venue after the bars. Each test builds sources on a temporary directory whose
 * capture path exists, is missing or is a plain file, and fills their snapshots with one-row bars.
 * It then reads the answer back through bars_text and tail_text. The name list and the since cut
 * decide which venues and bars are summed, while every source still gets a row. Further bars join
 * the sum and are counted as archived, and the last test pins re-bucketing inside the call to
 * re-bucketing of its plain answer.
 */
#include "server/aggregated/venue_aggregate.h"

#include <gtest/gtest.h>

#include <fstream>

#include "../../support/footprint_stubs.h"
#include "analysis/footprint/rebucket.h"

namespace qel {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

// Scales a whole number by 1'000'000'000 into Decimal's raw value, which is why the sums below
// print as 3.0, 12.0 and so on.
Decimal dec(std::int64_t whole) { return Decimal{whole * 1'000'000'000}; }

// One bar at `open_s` with a single row at 100: `buy` on the ask side, `sell` on the bid side.
LiveBar bar(Venue venue, std::int64_t open_s, std::int64_t buy, std::int64_t sell) {
  LiveBar b;
  b.open_ns = open_s * kSec;
  // The bar spans one minute and ends one nanosecond before the next minute opens.
  b.end_ns = b.open_ns + 60 * kSec - 1;
  b.open = b.high = b.low = b.close = dec(100);
  FootprintLevel& row = b.levels.at_or_insert(dec(100));
  // The ask side is the buying one: bar(…, 3, 0) reads back as volume 3 and delta 3 (ask minus
  // bid), and bar(…, 1, 2) as volume 3 and delta -1.
  row.ask_volume = dec(buy);
  row.bid_volume = dec(sell);
  row.trades = 2;
  b.trades = 2;
  b.instrument = *make_instrument(venue, "BTCUSDT");
  return b;
}

class VenueAggregate : public ::testing::Test {
 protected:
  // A source whose snapshot is the given bars; `dir` "" gives a capture directory that exists,
  // "missing" one that does not, "file" a plain file.
  std::shared_ptr<VenueSource> source(Venue venue, std::vector<LiveBar> bars, const std::string& dir = "") {
    auto s = std::make_shared<VenueSource>();
    s->venue = venue;
    s->symbol = "BTCUSDT";
    s->capture_dir = tmp_.path() / (std::string(display_venue(venue)) + dir);
    // Nothing is created for "missing", so that path simply does not exist.
    if (dir.empty()) std::filesystem::create_directories(s->capture_dir);
    if (dir == "file") std::ofstream(s->capture_dir) << "x";
    auto snap = std::make_shared<LiveSnapshot>();
    for (auto& b : bars) snap->bars.push_back(std::make_shared<const LiveBar>(std::move(b)));
    *s->snapshot.write() = std::move(snap);
    return s;
  }
  // Binance has bars at 540 and 600 and OKX one at 600. Bybit's 100/100 bar sits behind a missing
  // capture directory, so a total of 200 or more would show it leaked into the sum.
  VenueSourceList three() {
    return {source(Venue::BinanceUsdm, {bar(Venue::BinanceUsdm, 540, 1, 2), bar(Venue::BinanceUsdm, 600, 3, 0)}),
            source(Venue::Okx, {bar(Venue::Okx, 600, 4, 5)}),
            source(Venue::BybitLinear, {bar(Venue::BybitLinear, 600, 100, 100)}, "missing")};
  }

  testing::FootprintTempDir tmp_;
};

// The members after "bars", as JSON text.
std::string tail_text(const FootprintDoc& doc) {
  Json j = doc.to_json();
  Json tail = Json::object();
  bool after = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (after) tail[it.key()] = it.value();
    if (it.key() == "bars") after = true;
  }
  return tail.dump();
}

// "t:volume:delta" of every bar.
std::string bars_text(const FootprintDoc& doc) {
  std::string out;
  for (const auto& slot : doc.bars()) {
    // std::get throws if a slot holds anything but an FpBar, which fails the test.
    const auto& b = std::get<FpBar>(slot);
    out += std::to_string(b.t) + ":" + Json(b.volume.value).dump() + ":" + Json(b.delta.value).dump() + " ";
  }
  return out;
}

// Expected listing of one venue; archived_bars defaults to 0, as for any venue given no further
// bars.
std::string row(const char* id, const char* label, bool captured, int bars, int archived = 0) {
  return std::string(R"({"id":")") + id + R"(","label":")" + label + R"(","symbol":"BTCUSDT","captured":)" +
         (captured ? "true" : "false") + R"(,"bars":)" + std::to_string(bars) + R"(,"archived_bars":)" +
         std::to_string(archived) + "}";
}

TEST_F(VenueAggregate, NamesAndSinceChooseWhatIsSummedWhileEverySourceIsListed) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::optional<std::int64_t> since;
    std::string bars;
    std::string tail;
  };
  // Bybit's row is the same in every case: its capture directory is missing, so it is not captured
  // and counts no bars even when named.
  const std::string bybit = row("bybit-linear", "Bybit", false, 0);
  // In the first case the 600 bucket sums Binance's 3/0 and OKX's 4/5: volume 3+9=12, delta
  // 3+(-1)=2. Naming only Binance leaves 600 at 3:3.
  const Case cases[] = {
      {"all venues, bars of one open time summed",
       {},
       std::nullopt,
       "540:3.0:-1.0 600:12.0:2.0 ",
       R"({"aggregated":true,"venues":[)" + row("binance-usdm", "Binance", true, 2) + "," +
           row("okx", "OKX", true, 1) + "," + bybit + R"(],"summed":["binance-usdm","okx"]})"},
      {"one venue named",
       {"binance-usdm"},
       std::nullopt,
       "540:3.0:-1.0 600:3.0:3.0 ",
       R"({"aggregated":true,"venues":[)" + row("binance-usdm", "Binance", true, 2) + "," +
           row("okx", "OKX", true, 0) + "," + bybit + R"(],"summed":["binance-usdm"]})"},
      {"since keeps bars opening at or after it",
       {},
       600,
       "600:12.0:2.0 ",
       R"({"aggregated":true,"venues":[)" + row("binance-usdm", "Binance", true, 1) + "," +
           row("okx", "OKX", true, 1) + "," + bybit + R"(],"summed":["binance-usdm","okx"],"partial":true,"since":600})"},
      {"a venue with no bars after the cut is not summed",
       {"binance-usdm", "bybit-linear"},
       601,
       "",
       R"({"aggregated":true,"venues":[)" + row("binance-usdm", "Binance", true, 0) + "," +
           row("okx", "OKX", true, 0) + "," + bybit + R"(],"summed":[],"partial":true,"since":601})"},
  };
  const VenueSourceList sources = three();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty braces give no further bars, and 1 is the aggregation, the value echoed as
    // "aggregation" in the empty-list test.
    const FootprintDoc doc = venue_aggregate_json(sources, c.names, {}, c.since, 1);
    EXPECT_EQ(bars_text(doc), c.bars);
    EXPECT_EQ(tail_text(doc), c.tail);
  }
}

TEST_F(VenueAggregate, EmptyListGivesTheEmptyExportThenTheAggregateKeys) {
  // With no sources the head falls back to an unknown instrument with ticks 0.1 and 1.0, and the
  // last argument appears as "aggregation".
  const FootprintDoc doc = venue_aggregate_json({}, {}, {}, std::nullopt, 10);
  EXPECT_EQ(footprint_text(doc),
            R"({"instrument":"unknown","native_tick":0.1,"display_tick":1.0,"aggregation":10,"source":"live",)"
            R"("bars":[],"aggregated":true,"venues":[],"summed":[]})");
}

TEST_F(VenueAggregate, CaptureDirectoryThatIsAFileLeavesTheSourceOut) {
  // OKX's capture path is a plain file, so OKX is listed as not captured and its bar at 60 never
  // reaches the sum.
  const VenueSourceList sources{source(Venue::Okx, {bar(Venue::Okx, 60, 1, 1)}, "file"),
                                source(Venue::BinanceUsdm, {bar(Venue::BinanceUsdm, 120, 1, 0)})};
  const FootprintDoc doc = venue_aggregate_json(sources, {}, {}, std::nullopt, 1);
  EXPECT_EQ(bars_text(doc), "120:1.0:1.0 ");
  EXPECT_EQ(tail_text(doc), R"({"aggregated":true,"venues":[)" + row("okx", "OKX", false, 0) + "," +
                                row("binance-usdm", "Binance", true, 1) + R"(],"summed":["binance-usdm"]})");
  // The instrument is that of the earliest merged bar.
  EXPECT_EQ(*doc.get("instrument"), "binance-usdm:BTCUSDT");
}

// Further bars go through the since cut; "archived_bars" is the length of the list given, and 0
// for a venue left out by the name list.
TEST_F(VenueAggregate, FurtherBarsOfVenuesTakingPartAreMergedAndCounted) {
  const VenueSourceList sources = three();
  // Binance's further bar at 480 falls before since 500 and is dropped. The one at 540 adds to the
  // snapshot's 540 bar: volume 1+3=4, delta 1+(-1)=0. OKX's further bar is ignored because OKX is
  // not named.
  FurtherVenueBars further{{"binance-usdm", {bar(Venue::BinanceUsdm, 480, 1, 0), bar(Venue::BinanceUsdm, 540, 1, 0)}},
                           {"okx", {bar(Venue::Okx, 420, 9, 9)}}};
  const FootprintDoc doc = venue_aggregate_json(sources, {"binance-usdm"}, further, 500, 1);
  EXPECT_EQ(bars_text(doc), "540:4.0:0.0 600:3.0:3.0 ");
  // Binance's "bars" 2 counts its snapshot bars at 540 and 600, both at or after the cut.
  EXPECT_EQ(tail_text(doc), R"({"aggregated":true,"venues":[)" + row("binance-usdm", "Binance", true, 2, 2) + "," +
                                row("okx", "OKX", true, 0) + "," + row("bybit-linear", "Bybit", false, 0) +
                                R"(],"summed":["binance-usdm"],"partial":true,"since":500})");
}

// The answer re-bucketed as bars is re-bucketing of the answer, byte for byte: bars of several
// venues at one open time, further bars, since cuts, and a bucket across two minutes' bars.
TEST_F(VenueAggregate, RebucketedAnswerIsTheAnswerRebucketed) {
  const VenueSourceList sources = three();
  const FurtherVenueBars further{{"binance-usdm", {bar(Venue::BinanceUsdm, 480, 1, 0), bar(Venue::BinanceUsdm, 570, 2, 7)}}};
  struct Case {
    std::vector<std::string> names;
    const FurtherVenueBars* further;
    std::optional<std::int64_t> since;
    Timeframe tf;
    std::uint32_t rows;
  };
  const FurtherVenueBars none;
  const Case cases[] = {
      {{}, &none, std::nullopt, {TimeUnit::Seconds, 30}, 1},
      {{"binance-usdm"}, &none, std::nullopt, {TimeUnit::Minutes, 2}, 10},
      {{}, &further, 500, {TimeUnit::Seconds, 40}, 3},
      {{"binance-usdm"}, &further, std::nullopt, {TimeUnit::Minutes, 5}, 1},
      {{"okx"}, &none, 601, {TimeUnit::Seconds, 20}, 1},
  };
  for (const Case& c : cases) {
    const FootprintDoc plain = venue_aggregate_json(sources, c.names, *c.further, c.since, c.rows);
    // The same timeframe and 700 go to both paths, so any difference comes from re-bucketing
    // inside venue_aggregate_json rather than from its inputs.
    auto want = rebucket_footprint(plain, c.tf, 700, false, Decimal{});
    ASSERT_TRUE(want);
    const FootprintDoc got = venue_aggregate_json(sources, c.names, *c.further, c.since, c.rows, c.tf, 700);
    // The cases carry no name, so the timeframe in the message tells them apart.
    EXPECT_EQ(footprint_text(got), footprint_text(*want)) << format_timeframe(c.tf);
  }
}

}  // namespace
}  // namespace qel
