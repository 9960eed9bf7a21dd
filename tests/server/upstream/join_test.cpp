/*
 * Checks how a live footprint reply and a cloud history reply are joined into one JSON answer.
 * Small helpers build bar arrays and wrap them as live or history replies already collected by
 * collect_body_text. decide_footprint_join then takes the live side first and the history side
 * second. The tables cover which side wins for each status and shape, how rows are ordered by t,
 * and what collect_body_text refuses. The same join is also run end to end through merge_fill,
 * with a stubbed cloud and a local handler.
 */
#include "server/upstream/join.h"

#include <memory>
#include <stdexcept>

#include "json/writer.h"
#include "server/upstream/forward.h"
#include "server/upstream/middleware.h"
#include "upstream_fixture.h"
#include "whole_body.h"

namespace qel::upstream::test {
namespace {

// An empty entry gives a row with no t member, so bars({"", "200"}) yields [{},{"t":200}]. The
// comma goes in only once the text holds more than the opening bracket.
std::string bars(std::initializer_list<std::string> ts) {
  std::string out = "[";
  for (const auto& t : ts) out += (out.size() > 1 ? "," : "") + (t.empty() ? std::string("{}") : "{\"t\":" + t + "}");
  return out + "]";
}
// Both ends are inclusive and every row carries the tag k, so range_bars(960, 1560, 60, "L") gives
// 11 rows, t = 960 through 1560, each with "k":"L".
std::string range_bars(int from, int to, int step, std::string tag) {
  std::string out = "[";
  for (int t = from; t <= to; t += step)
    out += (out.size() > 1 ? "," : "") + std::string("{\"t\":") + std::to_string(t) + ",\"k\":\"" + tag + "\"}";
  return out + "]";
}
// Wraps the bars as a reply whose source is live; a status other than 200 lets a table case make
// the live side fail.
Collected live(std::string bars_json, int status = 200) {
  return collect_body_text(status, R"({"source":"live","bars":)" + bars_json + "}");
}
// The history reply carries instrument and aggregation members around bars, so the joined answer
// can be checked for the order of its keys.
Collected history(std::string bars_json, int status = 200) {
  return collect_body_text(status, R"({"instrument":"x","source":"history","bars":)" + bars_json + R"(,"aggregation":60})");
}
// A side with a status but no parsed value. The table uses it both for a missing live route and
// for a history body that was not JSON.
Collected none(int status = 200) { return Collected{status, std::string(), std::nullopt}; }
// Parses the whole reply body; value() throws when the joined body is not JSON, which fails the
// test.
Json body(http::Response& r) { return read_json(whole_body(r)).value(); }

// History covers t = 0 to 1800 (31 rows) and live covers 960 to 1560 (11 rows). The live rows take
// the place of the 11 history rows inside that window, so 20 history rows remain.
TEST(FootprintJoin, LiveBarsReplaceTheServersWindow) {
  auto r = decide_footprint_join(live(range_bars(960, 1560, 60, "L")), history(range_bars(0, 1800, 60, "S")));
  EXPECT_EQ(r.status, 200);
  auto v = body(r);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The history reply's members keep their order, and joined is added last.
  EXPECT_EQ(keys, (std::vector<std::string>{"instrument", "source", "bars", "aggregation", "joined"}));
  EXPECT_EQ(v["source"], "Live data comes straight from the venues and the history comes from the cloud.");
  EXPECT_EQ(to_json_text(v["joined"]), R"({"history_bars":20,"live_bars":11,"live_from_t":960,"live_to_t":1560})");
  std::string got;
  for (const auto& b : v["bars"]) got += std::to_string(b["t"].get<int>()) + b["k"].get<std::string>() + " ";
  std::string want;
  // The expected sequence: history rows outside 960..1560 tagged S, live rows inside it tagged L,
  // all in ascending t.
  for (int t = 0; t <= 1800; t += 60) want += std::to_string(t) + (t >= 960 && t <= 1560 ? "L " : "S ");
  EXPECT_EQ(got, want);
}

// Each case gives the live side l, the history side s, the status the join must return, an
// optional prefix of the reply's source text and an optional substring of the raw body.
TEST(FootprintJoin, DecisionTable) {
  // The body the layer sends when the cloud could not be reached. It is fed back as a 502 history
  // side so the join can pass its reason through.
  const std::string unavailable_s = upstream_unavailable_reply("connect failed").body;
  struct Case {
    std::string name;
    Collected l, s;
    int status;
    std::string source;  // "" : no check
    std::string check;   // a substring of the reply
  } cases[] = {
      {"S empty bars, L live", live(bars({"5", "6"})), history("[]"), 200, "Live data comes", R"("joined":{"history_bars":0,"live_bars":2)"},
      {"L descending", live(bars({"200", "100"})), history(bars({"100", "150", "200"})), 200, "Live data comes",
       R"("bars":[{"t":100},{"t":100},{"t":150},{"t":200},{"t":200}])"},
      {"L first bar without t", live(bars({"", "200"})), history(bars({"100", "200"})), 200, "Live data comes",
       R"("live_from_t":null,"live_to_t":200)"},
      {"S rows without t first", live(bars({"100"})), history(bars({"300", "", "50"})), 200, "Live data comes",
       R"("bars":[{},{"t":50},{"t":100},{"t":300}])"},
      {"L static export", collect_body_text(200, R"({"source":"static export","bars":[{"t":1}]})"), history(bars({"1"})),
       200, "history", R"("bars":[{"t":1}])"},
      {"L live but no bars", live("[]"), history(bars({"1"})), 200, "history", ""},
      {"L live with error status", live(bars({"1"}), 500), history(bars({"1"})), 200, "history", ""},
      {"server down, L live", live(bars({"1"})), collect_body_text(502, unavailable_s), 200,
       "Only live data straight from the venues is shown, because the cloud's history was unavailable.", ""},
      {"server down, L not live", none(404), collect_body_text(502, unavailable_s), 502, "", R"("reason":"connect failed")"},
      {"S not JSON, L not live", none(404), none(200), 502, "", R"("reason":"Neither the local capture nor the cloud answered.")"},
      {"S not JSON, L live", live(bars({"1"})), none(200), 200, "Only live data", ""},
      {"S 404, L not live", none(404), collect_body_text(404, R"({"error":"gone"})"), 404, "", R"({"error":"gone"})"},
      {"S 404, L live", live(bars({"1"})), collect_body_text(404, R"({"error":"gone"})"), 200, "Only live data", ""},
      {"S 201, L not live", none(404), history(bars({"1"}), 201), 200, "history", ""},
      {"S 2xx without bars, L not live", none(404), collect_body_text(200, R"({"x":1})"), 200, "", R"({"x":1})"},
  };
  // Every reply must be JSON. The source check compares only a prefix, via rfind at position 0.
  for (auto& c : cases) {
    auto r = decide_footprint_join(c.l, c.s);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "application/json") << c.name;
    if (!c.source.empty()) {
      EXPECT_EQ(body(r)["source"].get<std::string>().rfind(c.source, 0), 0u) << c.name << ": " << r.body;
    }
    if (!c.check.empty()) {
      EXPECT_NE(r.body.find(c.check), std::string::npos) << c.name << ": " << r.body;
    }
    // A reply built from live data alone carries no joined summary.
    if (c.source.rfind("Only live", 0) == 0) {
      EXPECT_FALSE(body(r).contains("joined")) << c.name;
    }
  }
}

// Rows are ordered by t with a stable sort, and a row without t ties with the smallest 64-bit t.
// In the first case, rows 1 (no t), 4 (minimum) and 5 (no t) come first in input order. Row 2 (t
// 1) follows, then rows 0 and 3 (both t 3) in input order, giving "145203".
TEST(FootprintJoin, SortKeepsEqualKeysInOrder) {
  // Unsorted rows (the stable sort), and two runs each in order (the merge).
  struct Case {
    std::string rows, order;
  } cases[] = {
      {R"([{"t":3,"i":0},{"i":1},{"t":1,"i":2},{"t":3,"i":3},{"t":-9223372036854775808,"i":4},{"i":5}])", "145203"},
      {R"([{"i":0},{"t":1,"i":1},{"t":5,"i":2},{"t":5,"i":3},{"i":4},{"t":1,"i":5},{"t":5,"i":6},{"t":9,"i":7}])",
       "04152367"},
      {R"([{"t":1,"i":0},{"t":2,"i":1}])", "01"},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    // The same rows are sorted twice, as spans read from a collected reply and as a parsed Json
    // tree, and both must give the same order.
    Collected answer = collect_body_text(200, R"({"bars":)" + c.rows + "}");
    auto rows = reply_bars(answer).value();
    sort_rows_by_t(rows);
    std::string order;
    for (const auto& r : rows) order += std::to_string(read_json(r.text).value()["i"].get<int>());
    EXPECT_EQ(order, c.order) << c.rows;

    Json tree = read_json(c.rows).value();
    sort_rows_by_t(tree);
    std::string tree_order;
    for (const auto& r : tree) tree_order += std::to_string(r["i"].get<int>());
    EXPECT_EQ(tree_order, c.order) << c.rows;
  }
}

// Whitespace around a single value is accepted, but a second top-level value or a repeated key
// makes the collect give no value.
TEST(FootprintJoin, CollectRefusesWhatIsNotOneJsonValue) {
  EXPECT_FALSE(collect_body_text(200, "{} {}").has_value());
  EXPECT_FALSE(collect_body_text(200, R"({"a":1,"a":2})").has_value());
  EXPECT_TRUE(collect_body_text(200, " [1] ").has_value());
}

// A body of one '1' followed by spaces is valid JSON, so only its length, one byte past
// kCollectCap, can make it fail.
TEST(FootprintJoin, CollectCapIs64MiB) {
  std::string over(kCollectCap + 1, ' ');
  over[0] = '1';
  EXPECT_FALSE(collect_body_text(200, std::move(over)).has_value());

  // A streamed body is counted as it comes: one byte over the cap gives no value.
  auto streamed = [](std::size_t total) {
    // The count of bytes sent so far is shared, so each call of the producer continues where the
    // last one stopped.
    auto sent = std::make_shared<std::size_t>(0);
    return http::Response::streamed(200, "application/json",
                                    [sent, total]() -> asio::awaitable<std::optional<std::string>> {
                                      if (*sent == total) co_return std::nullopt;
                                      // Pieces are at most 16 MiB. The first and last bytes become
                                      // quotes, so the whole stream is one JSON string exactly
                                      // total bytes long.
                                      std::size_t n = std::min<std::size_t>(total - *sent, std::size_t{1} << 24);
                                      std::string chunk(n, 'a');
                                      if (*sent == 0) chunk.front() = '"';
                                      if (*sent + n == total) chunk.back() = '"';
                                      *sent += n;
                                      co_return chunk;
                                    });
  };
  // Runs collect_upstream_body on a private io_context until it finishes, and returns what it
  // gathered.
  auto collect = [](http::Response r) {
    asio::io_context io;
    Collected out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await collect_upstream_body(std::move(r)); }, asio::detached);
    io.run();
    return out;
  };
  // Exactly kCollectCap bytes still parse, as a string; one more byte gives no value.
  Collected fits = collect(streamed(kCollectCap));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits.spans->kind, JsonKind::String);
  EXPECT_FALSE(collect(streamed(kCollectCap + 1)).has_value());

  // A producer that throws partway stands for a broken connection, and the collect must give no
  // value rather than end the test with the exception.
  auto broken = http::Response::streamed(200, "application/json", []() -> asio::awaitable<std::optional<std::string>> {
    throw std::runtime_error("connection reset");
    co_return std::nullopt;
  });
  EXPECT_FALSE(collect(std::move(broken)).has_value());
}

using JoinThroughLayer = UpstreamFixture;

// The cloud stub and the local handler must both receive the request target unchanged, percent
// escape included. The live row at t 60 replaces the history row at t 60.
TEST_F(JoinThroughLayer, BothSidesSeeTheSameQuery) {
  HttpStub stub([](const StubRequest&) {
    return qel::test::stub_json(200, R"({"source":"history","bars":[{"t":0},{"t":60},{"t":120}]})");
  });
  make(stub.base());
  std::string local_target;
  http::Handler next = [&](http::Request& req) -> asio::awaitable<http::Response> {
    local_target = req.target();
    co_return http::Response::json(200, R"({"source":"live","bars":[{"t":60,"live":true}]})");
  };
  http::Request req("GET", "/api/footprint?timeframe=5m&x=%20");
  auto r = run(merge_fill(req, next));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(local_target, "/api/footprint?timeframe=5m&x=%20");
  EXPECT_EQ(stub.requests().at(0).target, "/api/footprint?timeframe=5m&x=%20");
  EXPECT_NE(r.body.find(R"("bars":[{"t":0},{"t":60,"live":true},{"t":120}])"), std::string::npos) << r.body;

  // Without a live footprint route this machine's side is a no-route answer: history alone.
  http::Handler no_route = [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(404, R"({"error":"no route"})");
  };
  http::Request again("GET", "/api/footprint");
  // A 404 from the local side leaves the history body returned byte for byte, with status 200.
  auto alone = run(merge_fill(again, no_route));
  EXPECT_EQ(alone.status, 200);
  EXPECT_EQ(alone.body, R"({"source":"history","bars":[{"t":0},{"t":60},{"t":120}]})");
}

// 24000 history rows put the body past two minimum parts, so merge_fill answers with a streamed
// reply. Its bytes must equal the join of the same two bodies collected whole.
TEST_F(JoinThroughLayer, ALongHistoryIsReadAsItArrivesAndAnsweredInChunks) {
  std::string rows;
  for (int i = 0; i < 24000; ++i) {
    rows += (i ? "," : "") + std::string(R"({"t":)") + std::to_string(i * 60) +
            R"(,"o":65000.5,"levels":[{"p":65000.5,"b":1.25,"a":0.5},{"p":65001,"b":2,"a":3}]})";
  }
  const std::string history = R"({"instrument":"x","source":"history","bars":[)" + rows + R"(],"aggregation":60})";
  ASSERT_GT(history.size(), 2 * kJsonMinPartBytes);
  const std::string live = R"({"source":"live","bars":[{"t":600000,"live":true},{"t":600060,"live":true}]})";
  HttpStub stub([&](const StubRequest&) { return qel::test::stub_json(200, history); });
  make(stub.base());
  http::Handler next = [&](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::Response::json(200, live);
  };
  http::Request req("GET", "/api/footprint?timeframe=1m");
  auto r = run(merge_fill(req, next));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.is_streamed());
  auto want = decide_footprint_join(collect_body_text(200, live), collect_body_text(200, history));
  const std::string got = whole_body(r);
  EXPECT_EQ(got, whole_body(want));
  // Live covers t 600000 and 600060, which are history rows 10000 and 10001, so 24000 - 2 = 23998
  // history rows remain.
  EXPECT_NE(got.find(R"("joined":{"history_bars":23998,"live_bars":2,"live_from_t":600000,"live_to_t":600060})"),
            std::string::npos);
}

}  // namespace
}  // namespace qel::upstream::test
