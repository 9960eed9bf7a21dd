/*
 * Tests for the forwarding layer behind `merge_fill`. `is_cloud_route` decides by path prefix.
 * Each request then goes either to the local router or to the data server; the footprint request
 * with a query is the one case here that reaches both. A forwarded request keeps its target,
 * method and body, takes a reduced set of headers and uses the session token. Replies come back
 * with their status, body and only a Content-Type. Connection failures, broken replies and bodies
 * or replies over their caps give fixed error replies. `drop_rows_in_window` is checked on its
 * own.
 */
#include "server/upstream/forward.h"

#include "server/upstream/join.h"

#include "json/reader.h"
#include "server/upstream/middleware.h"
#include "json/writer.h"
#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

using Forward = UpstreamFixture;

// The match is on raw, case-sensitive prefixes. Some prefixes end without a slash, so
// `/api/fundingx` matches. Others end with one, so `/api/analysis` and `/api/spx` fail while
// `/api/analysis/x` and `/api/spx/` match. `/apifunding` fails because the prefix needs its slash
// after `api`.
TEST(CloudRoutes, PrefixTable) {
  struct Case {
    const char* path;
    bool cloud;
  } cases[] = {
      {"/api/funding", true},        {"/api/fundingx", true},     {"/api/controls", true},
      {"/api/scanner", true},        {"/api/basis", true},        {"/api/venues", true},
      {"/api/sources", true},        {"/api/calendar", true},     {"/api/footprint", true},
      {"/api/footprint/", true},     {"/api/heatmap/book", true}, {"/api/heatmap", false},
      {"/api/analysis", false},      {"/api/analysis/x", true},   {"/api/cme", false},
      {"/api/sentiment", false},     {"/api/spx", false},         {"/api/spx/", true},
      {"/api/liquidity/targets/1", true}, {"/api/liquidity", false}, {"/API/funding", false},
      {"/api/health", false},        {"/api/timeframe", false},   {"/api/positions", false},
      {"/api/account", false},       {"/", false},                {"", false},
      {"/api/spot/coinbase", true},  {"/api/spot", false},        {"/apifunding", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cloud_route(c.path), c.cloud) << c.path;
}

struct Router {
  int calls = 0;
  std::string last_body;
  std::string last_target;
  http::Handler handler() {
    return [this](http::Request& req) -> asio::awaitable<http::Response> {
      ++calls;
      last_target = req.target();
      // Reads at most 8 MiB (8 << 20). A failed read is recorded as "<unread>".
      auto b = co_await req.read_all(8 << 20);
      last_body = b ? *b : "<unread>";
      co_return http::Response::text(200, "router");
    };
  }
};

// For each case, the router and stub counts are taken before and after, so each case's deltas show
// where the request went. The footprint request with a query is the one case that reaches both.
TEST_F(Forward, LayerSendsEachRequestOneWay) {
  HttpStub stub([](const StubRequest&) { return qel::test::stub_json(200, R"({"from":"server"})"); });
  Router router;
  auto next = router.handler();
  struct Case {
    std::string method, target;
    int router_calls, server_calls;
  } cases[] = {
      {"GET", "/api/health", 1, 0},     {"GET", "/api/heatmap", 1, 0},       {"GET", "/API/funding", 1, 0},
      {"GET", "/api/fundingx", 0, 1},   {"GET", "/api/heatmap/book", 0, 1},  {"POST", "/api/footprint", 0, 1},
      {"GET", "/api/footprint/", 0, 1}, {"HEAD", "/api/footprint", 0, 1},    {"GET", "/api/footprint?timeframe=5m", 1, 1},
      // The set is judged on the path the data server is sent, after its dot segments go.
      {"POST", "/api/news/../../token/refresh", 1, 0}, {"GET", "/api/news/../../../../x?y", 1, 0},
      {"GET", "/api/news/..", 1, 0},    {"POST", "/api/funding/../account/logout", 1, 0},
      {"GET", "/api/news/./x", 0, 1},   {"GET", "/api/funding/../news", 0, 1},
      {"GET", "/api/news/..#/x", 1, 0}, {"GET", "/api/news/%2e%2e/%2E./x", 1, 0},
      {"POST", "/api/news/.%2e/.%2E/token/refresh", 1, 0}, {"GET", "/api/news/%2e/x", 0, 1},
      {"GET", "/api/news/.../x", 0, 1}, {"GET", "/api/news/%2e%2e%2e/x", 0, 1}, {"GET", "/api/news/.../..", 0, 1},
      {"GET", "/api/news//../x", 0, 1}, {"GET", "/api/news/../../api/news", 0, 1},
      {"GET", "/api/news/../../../api/news", 1, 0},  // would climb into the base URL's path
      {"GET", "/api/news", 0, 1},       {"GET", "/api/account", 1, 0},
  };
  // The data server's reply here is always 200 JSON, so only the counts tell the cases apart.
  make(stub.base());
  for (const auto& c : cases) {
    int r0 = router.calls;
    size_t s0 = stub.count();
    http::Request req(c.method, c.target);
    run(merge_fill(req, next));
    EXPECT_EQ(router.calls - r0, c.router_calls) << c.method << " " << c.target;
    EXPECT_EQ(static_cast<int>(stub.count() - s0), c.server_calls) << c.method << " " << c.target;
  }
  // The last case, `/api/account`, went to the router, and its target reached it unchanged.
  EXPECT_EQ(router.last_target, "/api/account");
  // Outside the set the body stays unread and unlimited.
  http::Request put("PUT", "/api/plan");
  // The 3 MiB body is below the router's own 8 MiB read limit, so it arrives in full.
  put.set_body(std::string(3 << 20, 'p'));
  run(merge_fill(put, next));
  EXPECT_EQ(router.last_body.size(), 3u << 20) << "the body reaches the router whole";
  // Without a client everything goes to the router.
  testing::set_upstream_client(nullptr);
  size_t s0 = stub.count();
  http::Request news("GET", "/api/news");
  EXPECT_EQ(run(merge_fill(news, next)).body, "router");
  EXPECT_EQ(stub.count(), s0);
}

TEST_F(Forward, RequestReachesTheServerByteForByte) {
  HttpStub stub([](const StubRequest&) { return qel::test::stub_json(200, "{}"); });
  // The base URL ends with a slash, yet each target below reaches the stub exactly as written.
  auto client = make(stub.base() + "/");
  save_session(*client, Stored{"sess-token", 1, "acme-1", "pc"});  // expired: still sent
  struct Case {
    std::string target;
  } cases[] = {{"/api/news?a=1&a=2&b=&c=%2F&d=%7e+x"}, {"/api/news?"}, {"/api/news"}, {"/api/scan/x/%2e%2E/y?q=%ZZ"}};
  for (const auto& c : cases) {
    http::Request req("POST", c.target);
    req.headers().add("Content-Type", "text/csv; charset=\"x\"");
    req.headers().add("Content-Type", "application/json");
    req.headers().add("Authorization", "Bearer page-token");
    req.headers().add("Cookie", "a=1");
    req.headers().add("Accept", "text/html");
    req.headers().add("X-Custom", "1");
    req.set_body("a,b\n1,2\n");
    auto r = run(merge_fill(req, Router().handler()));
    EXPECT_EQ(r.status, 200);
    auto got = stub.requests().back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, "a,b\n1,2\n");
    std::vector<std::string> names;
    for (const auto& [k, v] : got.headers) names.push_back(k);
    // Only Host, User-Agent, Content-Type, Authorization and Content-Length are sent, in that
    // order. Cookie, Accept and X-Custom are dropped. Of the two Content-Type headers, only the
    // first is sent.
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Content-Type", "Authorization", "Content-Length"}))
        << got.raw_head;
    EXPECT_EQ(got.values("Content-Type"), std::vector<std::string>{"text/csv; charset=\"x\""});
    // The page's own bearer token is replaced by the stored session token.
    EXPECT_EQ(got.values("Authorization"), std::vector<std::string>{"Bearer sess-token"});
  }
  // With no session, no Authorization header is sent at all. A GET without a body carries no
  // Content-Length.
  save_session(*client, std::nullopt);
  http::Request get("GET", "/api/news");
  get.headers().add("Authorization", "Bearer page-token");
  run(merge_fill(get, Router().handler()));
  EXPECT_FALSE(stub.requests().back().has("Authorization"));
  EXPECT_FALSE(stub.requests().back().has("Content-Length"));
}

// The status and body pass through unchanged for errors too. A missing Content-Type becomes
// `application/octet-stream`, and so does one with a non-ASCII byte. One with a tab in its
// parameters is kept as it is. Set-Cookie and Cache-Control are not passed on.
TEST_F(Forward, RepliesAreRelayedWhateverTheirStatus) {
  struct Case {
    StubReply reply;
    int status;
    std::string content_type, body;
  } cases[] = {
      {qel::test::stub_json(404, R"({"error":"nope"})"), 404, "application/json", R"({"error":"nope"})"},
      {qel::test::stub_json(500, "oops"), 500, "application/json", "oops"},
      {qel::test::stub_json(401, R"({"e":1})"), 401, "application/json", R"({"e":1})"},
      {qel::test::stub_reply(200, {}, "raw"), 200, "application/octet-stream", "raw"},
      {qel::test::stub_reply(200, {{"Content-Type", "text/plain; charset=\xe9"}}, "x"), 200, "application/octet-stream", "x"},
      {qel::test::stub_reply(201, {{"Content-Type", "text/plain;\tx=1"}, {"Set-Cookie", "s=1"}, {"Cache-Control", "max-age=9"}}, "made"),
       201, "text/plain;\tx=1", "made"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest&) { return c.reply; });
    auto client = make(stub.base());
    save_session(*client, Stored{"t", 1, "acme-1", "pc"});
    http::Request req("GET", "/api/funding");
    auto r = run(merge_fill(req, Router().handler()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), c.content_type);
    EXPECT_EQ(r.headers.size(), 1u) << "no other header of the reply reaches the page";
    EXPECT_TRUE(read_session(*client)) << "a 401 neither refreshes nor signs out";
  }
}

TEST_F(Forward, FailuresGiveTheUnavailableReply) {
  // The stub promises 50 bytes but sends 5, so a reply that does arrive still breaks off.
  HttpStub stub([](const StubRequest&) { return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"}; });
  struct Case {
    std::string base;
    std::string token;
    bool reaches_stub;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(qel::test::closed_port()), "t", false},
      {"127.0.0.1:" + std::to_string(stub.port()), "t", false},
      {"not a url", "t", false},
      {stub.base(), "bad\r\ntoken", false},
      {stub.base(), "t", true},  // the reply breaks off
  };
  for (const auto& c : cases) {
    auto client = make(c.base);
    save_session(*client, Stored{c.token, 1, "acme-1", "pc"});
    size_t before = stub.count();
    http::Request req("GET", "/api/funding");
    auto r = run(merge_fill(req, Router().handler()));
    EXPECT_EQ(r.status, 502) << c.base;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json");
    auto v = read_json(r.body).value();
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // The error reply always has these four keys, in this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"available", "error", "reason", "hint"}));
    EXPECT_EQ(v["available"], false);
    EXPECT_EQ(v["error"], "The data server cannot be reached.");
    EXPECT_FALSE(v["reason"].get<std::string>().empty());
    EXPECT_EQ(stub.count() > before, c.reaches_stub) << c.base;
  }
  // The hint joins its text around the test domain macro, so the exact body is fixed at build
  // time.
  EXPECT_EQ(upstream_unavailable_reply("why").body,
            R"({"available":false,"error":"The data server cannot be reached.","reason":"why","hint":"History and )"
            R"(the cross-venue views come from )" QEL_TEST_DOMAIN R"(. Check the connection."})");
}

// A body of exactly `kForwardBodyCap` bytes is sent, and the stub echoes its length back. One byte
// more is refused with a 400 before anything is sent, so the stub count stays at 1.
TEST_F(Forward, BodyCapIs32MiB) {
  HttpStub stub([](const StubRequest& r) { return qel::test::stub_json(200, std::to_string(r.body.size())); });
  make(stub.base());
  http::Request exact("POST", "/api/news");
  exact.set_body(std::string(kForwardBodyCap, 'x'));
  EXPECT_EQ(run(merge_fill(exact, Router().handler())).body, std::to_string(kForwardBodyCap));
  http::Request over("POST", "/api/news");
  over.set_body(std::string(kForwardBodyCap + 1, 'x'));
  auto r = run(merge_fill(over, Router().handler()));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"The request could not be read (length limit exceeded)."})");
  EXPECT_EQ(stub.count(), 1u);
}

// A row is dropped only when it is an object whose `t` is a whole number from `from` to `to`, both
// ends included. A `t` of 150.5 or "150", a missing `t`, rows that are not objects, and a `t`
// beyond the signed range all stay. A missing bound, or `from` > `to` (200 > 100), keeps every
// row. Negative times are compared as numbers, so -5 falls in -10..99.
TEST(DropRows, WindowIsInclusiveAndSkippedWithoutBounds) {
  Collected answer = collect_body_text(
      200, R"({"bars":[{"t":99},{"t":100},{"t":150},{"t":200},{"t":201},{"t":150.5},{"t":"150"},{"x":1},)"
           R"(7,[150],{"t":18446744073709551615},{"t":-5}]})");
  const auto rows = reply_bars(answer).value();
  // Joins the kept rows' raw texts with commas, so the order and exact bytes can be compared.
  auto ts = [](const std::vector<RowSpan>& out) {
    std::string text;
    for (const auto& r : out) text += std::string(text.empty() ? "" : ",") + std::string(r.text);
    return text;
  };
  EXPECT_EQ(ts(drop_rows_in_window(rows, 100, 200)),
            R"({"t":99},{"t":201},{"t":150.5},{"t":"150"},{"x":1},7,[150],{"t":18446744073709551615},{"t":-5})");
  EXPECT_EQ(ts(drop_rows_in_window(rows, std::nullopt, 200)), ts(rows));
  EXPECT_EQ(ts(drop_rows_in_window(rows, 100, std::nullopt)), ts(rows));
  EXPECT_EQ(ts(drop_rows_in_window(rows, 200, 100)), ts(rows));
  EXPECT_EQ(ts(drop_rows_in_window(rows, -10, 99)).find(R"({"t":-5})"), std::string::npos);
}

TEST_F(Forward, RepliesOverTheCapAreUnavailable) {
  HttpStub stub([](const StubRequest& r) {
    return qel::test::stub_reply(200, {{"Content-Type", "text/plain"}}, std::string(r.target.ends_with("big") ? 1001 : 1000, 'x'));
  });
  auto client = make(stub.base());
  // The cap is lowered to 1000 so that a 1000-byte reply fits and a 1001-byte reply is refused
  // with a 502.
  client->forward_reply_cap = 1000;
  http::Request at_cap("GET", "/api/news/fits");
  auto fits = run(merge_fill(at_cap, Router().handler()));
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body.size(), 1000u);
  http::Request over("GET", "/api/news/big");
  auto r = run(merge_fill(over, Router().handler()));
  EXPECT_EQ(r.status, 502);
  // The reason text is the fixed message, whatever cap was set.
  EXPECT_EQ(read_json(r.body).value()["reason"], "the data server's reply is larger than 256 MiB");
}

}  // namespace
}  // namespace qel::upstream::test
