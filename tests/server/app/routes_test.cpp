/*
 * Drives the assembled router in-process over a temporary install, with each request run to
 * completion on a runtime owned by the fixture. RouterOverState builds the state and the router
 * from the given RouterOptions. AssembledRouter fills every layer slot with a counting layer, so
 * each case can check which slots ran. DefaultLayers keeps the production layers. The cases cover
 * which route answers, 404 and 405 answers, cache headers, the Host check, and which layers guard
 * which route groups.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/app/footprint_source.h"
#include "server/app/routes.h"
#include "server/http/runtime.h"
#include "server/own/blocking.h"
#include "spawn.h"

namespace qel::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::TempDir;

// The count is captured by reference, so every request through the layer raises the caller's int.
// The request is passed on unchanged, and next's response is returned as is.
router::Layer counting(int& count) {
  return [&count](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    ++count;
    co_return co_await next(req);
  };
}

// The router over a fresh shared state, on a runtime of its own (the outgoing web client runs
// on it); the venues sit at a loopback port where nothing listens.
class RouterOverState : public ::testing::Test {
 protected:
  // Each subclass's SetUp calls this with its options. app.js is written so that static files
  // other than the index can be served.
  void build(RouterOptions options) {
    dir_.write_minimal_install();
    dir_.write("ui/app.js", "let a;");
    ServerArgs args;
    args.config_dir = dir_ / "config";
    args.data_dir = dir_ / "data";
    own::use_blocking_pool(runtime_.blocking_pool());
    state_ = build_app_state(
        args, AppStateInputs{.refresh_ms = 100,
                             .risk_brackets_path = "brackets.json",
                             .chart_source = choose_chart_source("fp.json", args.data_dir, std::chrono::milliseconds(100)),
                             .executor = runtime_.executor(),
                             .venues = history::VenueEndpoints::all_at("http://127.0.0.1:9")});
    handler_ = build_router(state_, dir_ / "ui", dir_ / "ui" / "index.html", options);
  }

  // A null host leaves the Host header out entirely, and a null authorization leaves out the
  // Authorization header. The host defaults to a loopback address with a port.
  http::Response call(const char* method, const char* target, const char* host = "127.0.0.1:8787",
                      const char* authorization = nullptr) {
    http::Request req(method, target);
    if (host) req.headers().add("Host", host);
    if (authorization) req.headers().add("Authorization", authorization);
    return runtime_.block_on(handler_(req));
  }

  // Declared first, so it is destroyed after the state and the handler that use its executor.
  http::Runtime runtime_{2, 1};
  TempDir dir_;
  AppStatePtr state_;
  http::Handler handler_;
};

// Every layer slot holds a counting layer.
class AssembledRouter : public RouterOverState {
 protected:
  void SetUp() override {
    RouterOptions options;
    options.layers.require_signed_in = counting(signed_in_);
    options.layers.require_own_installation = counting(own_);
    options.layers.require_local_trading = counting(trading_);
    options.layers.upstream_middleware = counting(upstream_);
    build(std::move(options));
  }
  int signed_in_ = 0, own_ = 0, trading_ = 0, upstream_ = 0;
};

// signed_in_runs counts passes through the signed-in slot. Only /api/config/<name> runs it,
// including its 404 and 400 answers. Paths under /api/config that match no route never reach it.
TEST_F(AssembledRouter, TheServersOwnRoutesTheCatchAllAndTheUi) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // substring
    int signed_in_runs;
  };
  const Case cases[] = {
      {"GET", "/api/health", 200, R"({"ok":true,"service":"qel-server"})", 0},
      {"HEAD", "/api/health", 200, "", 0},
      {"GET", "/api/config/weights", 200, R"("config":{"chart":{"server_refresh_ms":100}}})", 1},
      {"GET", "/api/config/Weights", 404, R"({"error":"There are no settings named Weights."})", 1},
      {"GET", "/api/config/%C3%28", 400, "Invalid URL", 1},
      {"GET", "/api/config/weights/x", 404, "no route for /api/config/weights/x.", 0},
      {"GET", "/api/config", 404, "no route for /api/config.", 0},
      {"GET", "/api/health/", 404, "no route for /api/health/.", 0},
      {"POST", "/api/nothing-here?x=1", 404,
       R"({"error":"This server has no route for /api/nothing-here. It may be older than the feature that calls it."})", 0},
      // The footprint route (first group) and the bar clock (core group).
      {"GET", "/api/footprint?imb_stack=1", 400,
       R"({"error":"imb_stack 1 is not allowed. It must be from 2 to 20 price levels."})", 0},
      {"GET", "/api/timeframe?tf=W", 200, R"("bucket_secs":604800,"now":)", 0},
      {"GET", "/api/timeframe?tf=", 400, R"({"error":)", 0},
      // The account routes answer without a tenant layer; no data-server client is installed.
      {"GET", "/api/account", 200, R"({"mode":"local")", 0},
      {"POST", "/api/account/logout", 200, "", 0},
      // Funding and basis are answered here from the venues, whose trouble shows in the answer.
      {"GET", "/api/funding?ignored=1", 200, R"("available":false)", 0},
      {"GET", "/api/funding", 200, "http://127.0.0.1:9/", 0},
      {"GET", "/api/basis", 200, "http://127.0.0.1:9/", 0},
      {"GET", "/api/basis?x=%FF", 400, "", 0},
      {"GET", "/api", 200, "<p>index</p>", 0},
      {"GET", "/api/", 200, "<p>index</p>", 0},
      {"GET", "/some/page", 200, "<p>index</p>", 0},
      {"GET", "/app.js", 200, "let a;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Only these two counters are reset per case. own_ and trading_ accumulate, and they must
    // still be zero after every case.
    signed_in_ = upstream_ = 0;
    const http::Response r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.body));
    EXPECT_EQ(signed_in_, c.signed_in_runs);
    EXPECT_EQ(upstream_, 1);  // every request meets the data-server layer slot
  }
  EXPECT_EQ(own_, 0);
  EXPECT_EQ(trading_, 0);
}

TEST_F(AssembledRouter, MethodRefusalsCarryAllowAndAnEmptyBody) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  };
  // A 405 answer lists the allowed methods in Allow and has an empty body. The signed-in slot does
  // not run, even for the settings route.
  for (const auto& [method, target, allow] :
       {Case{"POST", "/api/health", "GET,HEAD"}, {"POST", "/api/config/weights", "GET,HEAD"},
        {"POST", "/some/page", "GET,HEAD"}, {"POST", "/api/funding", "GET,HEAD"},
        {"GET", "/api/account/login", "POST"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    signed_in_ = 0;
    const http::Response r = call(method, target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.get("allow").value_or(""), allow);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(signed_in_, 0);
  }
}

// Only the HTML index gets the no-cache header. The script and API answers are sent without any
// cache-control header.
TEST_F(AssembledRouter, HtmlAnswersAreNotCachedOthersKeepTheirHeaders) {
  const http::Response index = call("GET", "/");
  EXPECT_EQ(index.headers.get("cache-control").value_or(""), "no-cache, must-revalidate");
  const http::Response script = call("GET", "/app.js");
  EXPECT_FALSE(script.headers.contains("cache-control"));
  EXPECT_EQ(script.headers.get("content-type").value_or(""), "text/javascript");
  EXPECT_FALSE(call("GET", "/api/health").headers.contains("cache-control"));
}

// Any 127.x.y.z address is served, with or without a port, as is localhost in any letter case,
// [::1], or a missing Host header. Lookalike names and other addresses get 403.
TEST_F(AssembledRouter, OnlyRequestsAddressedToThisComputerAreServed) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, 200},          {"localhost", 200},      {"LOCALHOST:8787", 200}, {"127.0.0.1", 200},
      {"127.9.8.7:1", 200},    {"[::1]:8787", 200},     {"rebind.example", 403}, {"localhost.evil", 403},
      {"128.0.0.1", 403},      {"[::2]", 403},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host ? host : "<none>");
    upstream_ = 0;
    const http::Response r = call("GET", "/api/health", host);
    EXPECT_EQ(r.status, status);
    if (status == 403) {
      EXPECT_EQ(r.body,
                R"({"error":"This server answers only requests addressed to this computer (localhost, 127.0.0.1 or [::1])."})");
      // A refused host is stopped before the data-server slot runs.
      EXPECT_EQ(upstream_, 0);
    }
  }
}

// The production layers: the tenant layers guard their groups, the data-server layer passes
// while no data-server client is installed.
class DefaultLayers : public RouterOverState {
 protected:
  void SetUp() override { build(RouterOptions{}); }
};

// Without an Authorization header the settings route answers 200. With a bearer token and no token
// key to verify it, the answer is 401.
TEST_F(DefaultLayers, TheSignedInLayerGuardsTheSettingsFiles) {
  EXPECT_EQ(call("GET", "/api/config/weights").status, 200);
  // Without a token key nothing can verify a bearer token: refused before the handler runs.
  const http::Response refused = call("GET", "/api/config/weights", "127.0.0.1", "Bearer abc");
  EXPECT_EQ(refused.status, 401);
  EXPECT_THAT(refused.body, Not(HasSubstr("server_refresh_ms")));
  // Ungrouped routes do not look at the header.
  EXPECT_EQ(call("GET", "/api/health", "127.0.0.1", "Bearer abc").status, 200);
  EXPECT_EQ(call("GET", "/api/account", "127.0.0.1", "Bearer abc").status, 200);
}

// Each trading route runs the trading slot once, and the journal runs only the own-installation
// slot. The 415 answers show that the layer runs before the JSON body is checked.
TEST_F(AssembledRouter, TradingAndJournalGroupsRunTheirLayers) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // substring
    int trading_runs, own_runs;
  };
  const Case cases[] = {
      {"GET", "/api/positions", 200, R"({"readable":true,"unreadable_lines":0,"positions":[])", 1, 0},
      {"POST", "/api/positions", 415, "Expected request with `Content-Type: application/json`", 1, 0},
      {"POST", "/api/position/size", 415, "Expected request with `Content-Type: application/json`", 1, 0},
      {"GET", "/api/trades", 200, R"({"available":true,"account":"account","orders":[])", 1, 0},
      {"POST", "/api/order", 415, "Expected request with `Content-Type: application/json`", 1, 0},
      {"POST", "/api/execution/arm", 415, "Expected request with `Content-Type: application/json`", 1, 0},
      {"GET", "/api/execution", 200, R"({"armed":false,"mode":"paper","effective":false,"venue":"bitunix")", 1, 0},
      {"GET", "/api/journal", 200, R"({"available":true,"entries":[]})", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    trading_ = own_ = signed_in_ = 0;
    const http::Response r = call(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_THAT(r.body, HasSubstr(c.body));
    EXPECT_EQ(trading_, c.trading_runs);
    EXPECT_EQ(own_, c.own_runs);
    EXPECT_EQ(signed_in_, 0);
  }
}

// Positions answer 200 for the anonymous caller. A bearer token that cannot be verified is refused
// with 401 here too.
TEST_F(DefaultLayers, TheJournalIsOnlyForTheOwnInstallation) {
  // No token key and no data-server client: every request acts for "anonymous".
  const http::Response journal = call("GET", "/api/journal");
  EXPECT_EQ(journal.status, 403);
  EXPECT_EQ(journal.body, R"({"error":"not entitled","needed":"the operator's own installation"})");
  EXPECT_EQ(call("GET", "/api/positions").status, 200);
  EXPECT_EQ(call("GET", "/api/positions", "127.0.0.1", "Bearer abc").status, 401);
}

}  // namespace
}  // namespace qel::app
