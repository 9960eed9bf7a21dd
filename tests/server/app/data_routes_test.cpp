// GET /api/sources, /api/venues and /api/calendar through the assembled router with its
// production layers and no data-server client installed (the data-server layer then passes every
// request on), over fixture data directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "json/reader.h"
#include "server/app/footprint_source.h"
#include "server/app/routes.h"
#include "server/calendar/calendar.h"
#include "server/http/runtime.h"
#include "server/own/blocking.h"
#include "spawn.h"
#include "support/fpc_writer.h"
#include "support/source_dir.h"

namespace qel::app {
namespace {

using ::testing::HasSubstr;
using testing_support::TempDir;

// Each test gets a fresh temporary install, its own runtime, the shared app state built over it,
// and the router built from that state with default router options.
class DataRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write_minimal_install();
    ServerArgs args;
    args.config_dir = dir_ / "config";
    args.data_dir = dir_ / "data";
    own::use_blocking_pool(runtime_.blocking_pool());
    // The venue endpoints all point at loopback port 9. The chart source is chosen from fp.json
    // under the data directory with a 100 ms interval.
    state_ = build_app_state(
        args, AppStateInputs{.refresh_ms = 100,
                             .risk_brackets_path = "brackets.json",
                             .chart_source = choose_chart_source("fp.json", args.data_dir, std::chrono::milliseconds(100)),
                             .executor = runtime_.executor(),
                             .venues = history::VenueEndpoints::all_at("http://127.0.0.1:9")});
    handler_ = build_router(state_, dir_ / "ui", dir_ / "ui" / "index.html");
  }

  // Sends a GET with a loopback Host header, because the router refuses requests addressed to any
  // other host. A status other than 200, or a body that is not JSON, is recorded as a failure, but
  // the test carries on with an empty Json.
  Json get(const char* target) {
    http::Request req("GET", target);
    req.headers().add("Host", "127.0.0.1:8787");
    const http::Response r = runtime_.block_on(handler_(req));
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto json = read_json(r.body);
    EXPECT_TRUE(json) << r.body;
    return json ? *json : Json();
  }

  // Declared before state_ and handler_, so it is destroyed after them. The state was given this
  // runtime's executor.
  http::Runtime runtime_{2, 1};
  TempDir dir_;
  AppStatePtr state_;
  http::Handler handler_;
};

// Before any status file exists, the recorder is reported as not_started along with the path where
// the file is expected. Once a file appears, the same route reports it as stale.
TEST_F(DataRoutes, SourcesWithAndWithoutTheRecordersStatus) {
  EXPECT_EQ(state_->recorder_status_path, dir_ / "data" / "status.json");
  Json a = get("/api/sources");
  ASSERT_EQ(a["providers"].size(), 7u);
  EXPECT_EQ(a["coverage_note"].get<std::string>().size(), 291u);
  EXPECT_EQ(a["recorder"]["recorder"], "not_started");
  EXPECT_EQ(a["recorder"]["status_file"], (dir_ / "data" / "status.json").string());

  // Published an hour ago by the system clock: stale, whatever the machine's load.
  const auto published = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch() - std::chrono::hours(1))
                             .count();
  // A minimal status file holds only a schema version and a publish time in nanoseconds since the
  // epoch.
  dir_.write("data/status.json", R"({"schema_version":1,"published_at_nanos":)" + std::to_string(published) + "}");
  a = get("/api/sources");
  std::vector<std::string> keys;
  // The keys are walked in iteration order, so this also checks that the answer keeps the order
  // providers, coverage_note, recorder.
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("providers", "coverage_note", "recorder"));
  EXPECT_EQ(a["recorder"]["recorder"], "stale");
  EXPECT_THAT(a["recorder"]["explanation"].get<std::string>(), HasSubstr("published its status 36"));
}

// With no census file, the route still answers 200 and gives a reason. One gzipped line under the
// raw derivatives directory is then enough to make a census available.
TEST_F(DataRoutes, VenuesFromTheCensusFiles) {
  EXPECT_EQ(get("/api/venues")["reason"], "No venue census has been recorded yet. qel-venues writes one at startup.");
  // Each line is a nanosecond timestamp, a tab, then a JSON array of venues.
  dir_.write("data/raw/coingecko/DERIVATIVES/instruments/2026-01-01/a.jsonl.gz",
             testing::gzip_member(
                 "1767225600000000000\t[{\"name\":\"Binance (Futures)\",\"open_interest_btc\":100,\"trade_volume_24h_btc\":50}]\n"));
  const Json a = get("/api/venues");
  EXPECT_EQ(a["available"], true);
  EXPECT_EQ(a["census"]["listed"], 1);
  // The expected turnover of 0.5 equals the fixture's 24h volume of 50 divided by its open
  // interest of 100.
  EXPECT_EQ(a["census"]["venues"][0]["turnover"], 0.5);
}

TEST_F(DataRoutes, CalendarFromTheCacheFile) {
  // With no cache file, the calendar is reported as stale.
  EXPECT_EQ(get("/api/calendar")["stale"], true);
  calendar::Stored s;
  s.fetched_at_ms = 1;
  s.events = {{1'736'170'200'000, "CPI", "USD", "High", "", ""}};
  dir_.write("data/calendar/events.json", calendar::calendar_text(s));
  // from_ms equals the event's time exactly, and to_ms is the same value with a percent-encoded
  // plus sign. The event is included, and the next query with a from_ms one millisecond later
  // drops it, so from_ms is inclusive.
  const Json a = get("/api/calendar?from_ms=1736170200000&to_ms=%2B1736170200000");
  ASSERT_EQ(a["events"].size(), 1u);
  EXPECT_EQ(a["events"][0]["title"], "CPI");
  EXPECT_EQ(a["stale"], true);  // fetched in 1970
  EXPECT_EQ(get("/api/calendar?from_ms=1736170200001")["events"].size(), 0u);
  // A query that is not UTF-8 gets the framework's refusal, as on every query route.
  http::Request req("GET", "/api/calendar?from_ms=%FF");
  req.headers().add("Host", "127.0.0.1:8787");
  EXPECT_EQ(runtime_.block_on(handler_(req)).status, 400);
}

}  // namespace
}  // namespace qel::app
