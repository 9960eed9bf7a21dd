/*
 * Tests for the layer that answers news and heatmap requests from the data server, this PC or
 * both. The first three tests call the pieces directly. `is_sentiment_or_news_path` and
 * `is_book_heatmap_path` choose the routes, `merge_columns_reply` joins two column replies, and
 * `decide_fill_join` picks or builds the reply from two collected answers. The last test runs the
 * same choices through `merge_fill`. A stub stands in for the server, and a counting handler
 * stands in for the local router.
 */
#include "server/upstream/fill.h"

#include "json/writer.h"
#include "server/upstream/middleware.h"
#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

// Builds a column reply with one `{"t":n}` per time. `extra` is pasted in after the columns array,
// so it must start with a comma. For example, `cols({0,60})` gives
// `{"available":true,"columns":[{"t":0},{"t":60}]}`.
std::string cols(std::initializer_list<int> ts, std::string extra = "") {
  std::string out = R"({"available":true,"columns":[)";
  bool first = true;
  for (int t : ts) {
    out += (first ? "" : ",") + std::string("{\"t\":") + std::to_string(t) + "}";
    first = false;
  }
  return out + "]" + extra + "}";
}
// Parses a reply's body and expects it to be JSON.
Json body(const http::Response& r) { return read_json(r.body).value(); }

// Both checks match whole paths. A trailing slash or the bare parent path `/api/sentiment` does
// not match.
TEST(FillMode, Paths) {
  EXPECT_TRUE(is_sentiment_or_news_path("/api/news"));
  EXPECT_TRUE(is_sentiment_or_news_path("/api/sentiment/history"));
  EXPECT_FALSE(is_sentiment_or_news_path("/api/news/"));
  EXPECT_FALSE(is_sentiment_or_news_path("/api/sentiment"));
  for (const char* p : {"/api/heatmap/book", "/api/heatmap/liquidity", "/api/heatmap/hyperliquid"})
    EXPECT_TRUE(is_book_heatmap_path(p));
  EXPECT_FALSE(is_book_heatmap_path("/api/heatmap/book/"));
}

// The server's newest column is 120 and its bucket is 60. A PC column is kept only at 120 + 60 =
// 180 or later. So 100 is dropped, 180 and 240 are appended, and the join counts 3 server and 2 PC
// columns.
TEST(FillMode, MergeKeepsPcColumnsOnlyAwayFromTheServers) {
  Json server = read_json(cols({0, 60, 120}, R"(,"bucket_secs":60,"side":"server")")).value();
  Json pc = read_json(cols({100, 180, 240}, R"(,"side":"pc")")).value();
  Json merged = merge_columns_reply(server, pc);
  EXPECT_EQ(to_json_text(merged["columns"]), R"([{"t":0},{"t":60},{"t":120},{"t":180},{"t":240}])");
  EXPECT_EQ(to_json_text(merged["joined"]), R"({"server_columns":3,"pc_columns":2})");
  EXPECT_EQ(merged["side"], "pc") << "the PC's newest column is newer";
  EXPECT_EQ(merged["source"], "This is the server's record, filled in from this PC where the server has none.");

  // Every column of this PC reply (30 and 90) falls inside the server's range, so none are kept.
  // `side` then stays the server's.
  Json old_pc = read_json(cols({30, 90}, R"(,"side":"pc")")).value();
  merged = merge_columns_reply(server, old_pc);
  EXPECT_EQ(to_json_text(merged["joined"]), R"({"server_columns":3,"pc_columns":0})");
  EXPECT_EQ(merged["side"], "server");

  // Each case keeps the server columns 0, 60 and 120 and offers one PC column. With a bucket of 0
  // or -4, a column at 121 is kept. Without a bucket, and with a bucket written as a string, the
  // reply behaves as with 60: 179 and 150 are dropped and 180 is kept. With a bucket of 1, 120 is
  // dropped.
  struct Case {
    std::string bucket;
    int pc_t;
    bool kept;
  } cases[] = {{R"(,"bucket_secs":0)", 121, true}, {R"(,"bucket_secs":-4)", 121, true}, {"", 179, false},
               {"", 180, true}, {R"(,"bucket_secs":"60")", 150, false}, {R"(,"bucket_secs":1)", 120, false}};
  for (const auto& c : cases) {
    Json s = read_json(cols({0, 60, 120}, c.bucket)).value();
    Json p = read_json(cols({c.pc_t})).value();
    EXPECT_EQ(merge_columns_reply(s, p)["joined"]["pc_columns"] == 1, c.kept) << c.bucket << " " << c.pc_t;
  }
}

// Each case has at most one usable side, except the liquidity case. There both sides are usable,
// yet the reply is still the server's record alone. The `source` text names why the PC record was
// used: a 404 gives "refused"; a 503 or a body that is not JSON gives "could not be reached";
// `available:false` or empty columns gives "nothing".
TEST(FillMode, DecisionTexts) {
  const std::string pc_usable = cols({100}, R"(,"source":"pc")");
  struct Case {
    std::string name, path;
    CollectedJson pc, server;
    int status;
    std::string source;
  } cases[] = {
      {"server 404", "/api/heatmap/book", collect_json_text(200, pc_usable), collect_json_text(404, R"({"e":1})"), 200,
       "This is this PC's record. The server refused this window."},
      {"server 503", "/api/heatmap/book", collect_json_text(200, pc_usable), collect_json_text(503, R"({"e":1})"), 200,
       "This is this PC's record. The server could not be reached."},
      {"server not JSON", "/api/heatmap/book", collect_json_text(200, pc_usable), CollectedJson{200, std::nullopt}, 200,
       "This is this PC's record. The server could not be reached."},
      {"server unavailable record", "/api/heatmap/book", collect_json_text(200, pc_usable),
       collect_json_text(200, R"({"available":false,"columns":[{"t":1}]})"), 200,
       "This is this PC's record. The server had nothing for this window."},
      {"server empty columns", "/api/heatmap/book", collect_json_text(200, pc_usable),
       collect_json_text(200, R"({"available":true,"columns":[]})"), 200,
       "This is this PC's record. The server had nothing for this window."},
      {"liquidity, both usable", "/api/heatmap/liquidity", collect_json_text(200, pc_usable),
       collect_json_text(200, cols({1})), 200, "This is the server's record."},
      {"server only", "/api/heatmap/hyperliquid", collect_json_text(404, R"({"error":"no route"})"),
       collect_json_text(200, cols({1})), 200, "This is the server's record. This PC has not recorded this window."},
  };
  for (auto& c : cases) {
    auto r = decide_fill_join(c.path, c.pc, c.server);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(body(r)["source"], c.source) << c.name;
    // No case here merges columns, so no reply carries the `joined` count.
    EXPECT_FALSE(body(r).contains("joined")) << c.name;
  }
  // A PC status of 0 with no JSON, together with a server answer that is not JSON, leaves nothing
  // to send. The result is a 502 with a `reason`.
  auto neither = decide_fill_join("/api/heatmap/book", CollectedJson{0, std::nullopt}, CollectedJson{200, std::nullopt});
  EXPECT_EQ(neither.status, 502);
  EXPECT_EQ(body(neither)["reason"], "Neither this PC nor the server answered.");
  // A PC answer that is JSON but not a usable record is passed on unchanged, status and body both,
  // when the server gave nothing readable.
  auto pc_as_is = decide_fill_join("/api/heatmap/book", collect_json_text(404, R"({"error":"no route"})"),
                                   CollectedJson{200, std::nullopt});
  EXPECT_EQ(pc_as_is.status, 404);
  EXPECT_EQ(pc_as_is.body, R"({"error":"no route"})");
}

using FillLayer = UpstreamFixture;

// `local_calls` counts calls to the local handler, and the stub's count gives the server calls.
// With this client, only GET news and sentiment-history requests go to the server. A POST to news,
// funding, footprint and the book heatmap stay local.
TEST_F(FillLayer, NewsIsTakenFromTheServerAndOtherRequestsStayLocal) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target.rfind("/api/heatmap", 0) == 0) return qel::test::stub_json(200, cols({0, 60}, R"(,"bucket_secs":60)"));
    return qel::test::stub_json(200, R"({"news":[]})");
  });
  auto client = make(stub.base(), true);
  int local_calls = 0;
  http::Handler next = [&](http::Request& req) -> asio::awaitable<http::Response> {
    ++local_calls;
    if (req.path() == "/api/heatmap/book") co_return http::Response::json(200, cols({300}));
    co_return http::Response::text(200, "router");
  };
  struct Case {
    std::string method, target;
    int local, server;
  } cases[] = {
      {"POST", "/api/news", 1, 0},      {"GET", "/api/news?x=1", 0, 1},   {"GET", "/api/sentiment/history", 0, 1},
      {"GET", "/api/funding", 1, 0},    {"GET", "/api/footprint", 1, 0},  {"GET", "/api/heatmap/book", 1, 0},
  };
  for (const auto& c : cases) {
    int l0 = local_calls;
    size_t s0 = stub.count();
    http::Request req(c.method, c.target);
    // Every case carries a body, to show that forwarded requests do not take it along.
    req.set_body("page body");
    run(merge_fill(req, next));
    EXPECT_EQ(local_calls - l0, c.local) << c.method << " " << c.target;
    EXPECT_EQ(static_cast<int>(stub.count() - s0), c.server) << c.method << " " << c.target;
  }
  // The first stub request is the one from `GET /api/news?x=1`, the first case to reach the
  // server.
  EXPECT_EQ(stub.requests().at(0).body, "") << "news goes out with an empty body";

  // Once signed in, the book heatmap asks both sides. The local column at 300 is past the server's
  // last column, 60, plus its bucket of 60, so it is appended. The server request carries the
  // stored token.
  save_session(*client, Stored{"t", 1, "acme-1", "pc"});  // signed in: the heatmap is joined
  http::Request book("GET", "/api/heatmap/book");
  auto r = run(merge_fill(book, next));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(to_json_text(body(r)["columns"]), R"([{"t":0},{"t":60},{"t":300}])");
  EXPECT_EQ(stub.requests().back().values("Authorization"), std::vector<std::string>{"Bearer t"});
}

}  // namespace
}  // namespace qel::upstream::test
