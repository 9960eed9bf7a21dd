#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/app/routes.h"
#include "server/router/run_async.h"
#include "spawn.h"

namespace qel::app {
namespace {

using ::testing::HasSubstr;
using testing_support::TempDir;

router::Layer counting(int& count) {
  return [&count](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    ++count;
    co_return co_await next(req);
  };
}

class AssembledRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("config/weights.toml", "[chart]\nserver_refresh_ms = 100\n");
    dir_.write("config/probabilities.toml", "");
    dir_.write("ui/index.html", "<p>index</p>");
    dir_.write("ui/app.js", "let a;");
    ServerArgs args;
    args.config_dir = dir_ / "config";
    args.data_dir = dir_ / "data";
    state_ = build_app_state(args, 100, "brackets.json",
                             new_footprint_source("fp.json", args.data_dir, std::chrono::milliseconds(100)));
    RouterOptions options;
    options.layers.require_signed_in = counting(signed_in_);
    options.layers.require_own_installation = counting(own_);
    options.layers.require_local_trading = counting(trading_);
    options.layers.upstream_middleware = counting(upstream_);
    handler_ = build_router(state_, dir_ / "ui", dir_ / "ui" / "index.html", options);
  }

  http::Response call(const char* method, const char* target, const char* host = "127.0.0.1:8787") {
    http::Request req(method, target);
    if (host) req.headers().add("Host", host);
    return qel::testing_support::run_async(handler_(req));
  }

  TempDir dir_;
  AppStatePtr state_;
  http::Handler handler_;
  int signed_in_ = 0, own_ = 0, trading_ = 0, upstream_ = 0;
};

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
      // Routes of subsystems not built yet are not mounted.
      {"GET", "/api/footprint", 404, "no route for /api/footprint.", 0},
      {"POST", "/api/order", 404, "no route for /api/order.", 0},
      {"GET", "/api", 200, "<p>index</p>", 0},
      {"GET", "/api/", 200, "<p>index</p>", 0},
      {"GET", "/some/page", 200, "<p>index</p>", 0},
      {"GET", "/app.js", 200, "let a;", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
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
  for (const auto& [target, allow] : {std::pair{"/api/health", "GET,HEAD"}, {"/api/config/weights", "GET,HEAD"},
                                      {"/some/page", "GET,HEAD"}}) {
    SCOPED_TRACE(target);
    signed_in_ = 0;
    const http::Response r = call("POST", target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.get("allow").value_or(""), allow);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(signed_in_, 0);
  }
}

TEST_F(AssembledRouter, HtmlAnswersAreNotCachedOthersKeepTheirHeaders) {
  const http::Response index = call("GET", "/");
  EXPECT_EQ(index.headers.get("cache-control").value_or(""), "no-cache, must-revalidate");
  const http::Response script = call("GET", "/app.js");
  EXPECT_FALSE(script.headers.contains("cache-control"));
  EXPECT_EQ(script.headers.get("content-type").value_or(""), "text/javascript");
  EXPECT_FALSE(call("GET", "/api/health").headers.contains("cache-control"));
}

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
      EXPECT_EQ(upstream_, 0);
    }
  }
}

}  // namespace
}  // namespace qel::app
