/*
 * Tests the router's matching. A table of route groups, some wrapped in counting layers, is built
 * once. Each request is then checked for the handler that answered, a 405 with its Allow header,
 * or one of two fallbacks. Further tests check that malformed patterns and duplicate routes throw
 * logic_error, and how global layers nest.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "server/router/router.h"
#include "server/router/run_async.h"

namespace qel::router {
namespace {

using testing_support::call;

// Answers 200 with its own name, so the body shows which route matched.
http::Handler named(std::string name) {
  return [name](http::Request&) -> boost::asio::awaitable<http::Response> {
    co_return http::Response::text(200, name);
  };
}

// A group layer that counts the requests it saw and passes them on.
Layer counting(int& count) {
  return [&count](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    ++count;
    co_return co_await next(req);
  };
}

struct RouterTable : ::testing::Test {
  int guarded = 0;
  int trading = 0;
  http::Handler handler;

  void SetUp() override {
    Router r;
    r.merge(RouteGroup().get("/api/footprint", named("footprint")));
    r.merge(RouteGroup().get("/api/health", named("health")).get("/api/timeframe", named("timeframe")));
    r.merge(RouteGroup()
                .get("/api/plan", named("get_plan"))
                .put("/api/plan", named("put_plan"))
                .post("/api/notify/verify", named("verify"))
                .post("/api/notify/verify/confirm", named("confirm")),
            counting(guarded));
    // This group gets its own counting(guarded) layer; a request runs only the layer of the group
    // it matched.
    r.merge(RouteGroup().get("/api/config/{name}", named("config")), counting(guarded));
    r.merge(RouteGroup()
                .post("/api/order", named("order"))
                .get("/api/auto-risk", named("get_auto_risk"))
                .put("/api/auto-risk", named("put_auto_risk")),
            counting(trading));
    // A fixed segment wins over the {name} parameter, even though this group is merged later.
    r.merge(RouteGroup().get("/api/config/special", named("special")));
    // kAnyMethod accepts every method. {*rest} takes the rest of the path including slashes, but
    // never an empty rest, which is why /api/ reaches ui.
    r.route(std::string(kAnyMethod), "/api/{*rest}", named("fallback"));
    r.fallback(named("ui"));
    handler = r.build();
  }
};

// HEAD is served by the GET route and listed in Allow. A known path with the wrong method gets 405
// with an empty body and runs no group layer, rather than reaching the catch-all. Matching ignores
// the query, is case-sensitive, and treats a trailing slash as a different path.
TEST_F(RouterTable, MethodAndPathChooseTheHandlerOrA405) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body_or_allow;  // the handler's name, or the Allow header of a 405
    int guarded_runs;
    int trading_runs;
  };
  const Case cases[] = {
      {"GET", "/api/health", 200, "health", 0, 0},
      {"HEAD", "/api/health", 200, "health", 0, 0},
      {"POST", "/api/health", 405, "GET,HEAD", 0, 0},
      {"GET", "/api/health?x=1", 200, "health", 0, 0},
      {"GET", "/api/health/", 200, "fallback", 0, 0},
      {"GET", "/api/plan", 200, "get_plan", 1, 0},
      {"PUT", "/api/plan", 200, "put_plan", 1, 0},
      {"POST", "/api/plan", 405, "GET,HEAD,PUT", 0, 0},
      {"DELETE", "/api/auto-risk", 405, "GET,HEAD,PUT", 0, 0},
      {"GET", "/api/order", 405, "POST", 0, 0},
      {"POST", "/api/order", 200, "order", 0, 1},
      {"POST", "/api/notify/verify/confirm", 200, "confirm", 1, 0},
      {"GET", "/api/config/weights", 200, "config", 1, 0},
      {"POST", "/api/config/weights", 405, "GET,HEAD", 0, 0},
      {"GET", "/api/config/special", 200, "special", 0, 0},
      {"GET", "/api/config/weights/x", 200, "fallback", 0, 0},
      {"GET", "/api/config", 200, "fallback", 0, 0},
      {"GET", "/api/config/", 200, "fallback", 0, 0},
      {"POST", "/api/nothing-here?x=1", 200, "fallback", 0, 0},
      {"DELETE", "/api//x", 200, "fallback", 0, 0},
      {"GET", "/API/health", 200, "ui", 0, 0},
      {"GET", "/api", 200, "ui", 0, 0},
      {"GET", "/api/", 200, "ui", 0, 0},
      {"GET", "/", 200, "ui", 0, 0},
      {"POST", "/some/page", 200, "ui", 0, 0},
      {"GET", "", 200, "ui", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Reset for each case, because the counters belong to the fixture.
    guarded = trading = 0;
    const http::Response resp = call(handler, c.method, c.target);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 405) {
      EXPECT_EQ(resp.headers.get("allow").value_or("<none>"), c.body_or_allow);
      EXPECT_EQ(resp.body, "");
    } else {
      EXPECT_EQ(resp.body, c.body_or_allow);
    }
    EXPECT_EQ(guarded, c.guarded_runs);
    EXPECT_EQ(trading, c.trading_runs);
  }
}

// Parameters reach RouteParams undecoded and without the query; decoding is left to path_param.
TEST_F(RouterTable, ParameterValuesReachTheHandlerRaw) {
  Router r;
  r.merge(RouteGroup().get("/api/config/{name}", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const RouteParams* p = req.extensions().get<RouteParams>();
    co_return http::Response::text(200, p && p->find("name") ? *p->find("name") : "<none>");
  }));
  r.route(std::string(kAnyMethod), "/api/{*rest}", [](http::Request& req) -> boost::asio::awaitable<http::Response> {
    const RouteParams* p = req.extensions().get<RouteParams>();
    co_return http::Response::text(200, p && p->find("rest") ? *p->find("rest") : "<none>");
  });
  const auto h = r.build();
  EXPECT_EQ(call(h, "GET", "/api/config/we%69ghts?q").body, "we%69ghts");
  EXPECT_EQ(call(h, "GET", "/api/a/b/c?q").body, "a/b/c");
}

// A bad pattern may throw either on route or on build, so both calls sit inside one EXPECT_THROW.
// A second route for the same method and path throws immediately.
TEST(RouterBuild, WiringFaultsAreFoundWhenBuilding) {
  for (const char* pattern : {"api/x", "/api/{*rest}/more", "/api/{}", "/api/a{b}"}) {
    SCOPED_TRACE(pattern);
    Router r;
    EXPECT_THROW(
        {
          r.route("GET", pattern, named("x"));
          r.build();
        },
        std::logic_error);
  }
  Router twice;
  twice.route("GET", "/api/x", named("a"));
  EXPECT_THROW(twice.route("GET", "/api/x", named("b")), std::logic_error);
}

// Without a fallback, an unmatched path gets 404 with an empty body.
TEST(RouterBuild, WithoutFallbackAnUnmatchedPathIs404Empty) {
  Router r;
  r.route("GET", "/api/health", named("health"));
  const http::Response resp = call(r.build(), "GET", "/elsewhere");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "");
}

// The first layer given is outermost: it sees the request first and the response last.
TEST(RouterBuild, GlobalLayersWrapInTheOrderGiven) {
  std::string trail;
  auto mark = [&trail](std::string name) -> Layer {
    return [&trail, name](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
      trail += name + ">";
      http::Response r = co_await next(req);
      trail += "<" + name;
      co_return r;
    };
  };
  Router r;
  r.route("GET", "/api/health", named("health"));
  const auto h = with_layer(mark("outer"), with_layer(mark("inner"), r.build()));
  EXPECT_EQ(call(h, "GET", "/api/health").body, "health");
  EXPECT_EQ(trail, "outer>inner><inner<outer");
}

}  // namespace
}  // namespace qel::router
