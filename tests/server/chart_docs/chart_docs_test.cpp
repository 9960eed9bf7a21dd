/*
 * Tests for the HTTP routes that save and read two chart documents, a canvas and a plan, each kept
 * as one JSON file in a store directory. Each fixture test gets a fresh temporary directory, a
 * context holding both stores and a clock fixed at kNow, and a route group filled by
 * add_chart_doc_routes. call finds a route by method and exact path and runs its handler to
 * completion through run. The tests check refusal status and plain-text wording, the stored file
 * bytes, GET answers, failed saves that keep the old file, random round trips and concurrent
 * saves.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/chart_docs/canvas.h"
#include "server/chart_docs/canvas_store.h"
#include "server/chart_docs/plan.h"
#include "server/chart_docs/routes.h"

namespace qel::chart_docs {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes exactly as stored, so whole-file comparisons against expected text
  // see no newline translation.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs one handler to its answer on a context of its own, kept running while the handler
// waits on the blocking pool.
http::Response run(http::Handler handler, http::Request& req) {
  boost::asio::io_context ioc;
  // Without the guard, ioc.run() could return while the coroutine is suspended waiting on the
  // blocking pool, because at that moment the context has no queued handlers.
  auto work = boost::asio::make_work_guard(ioc);
  std::optional<http::Response> out;
  boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await handler(req));
        // Releasing the guard only after the answer is stored lets ioc.run() return once the
        // coroutine has finished.
        work.reset();
      },
      boost::asio::detached);
  ioc.run();
  // The coroutine fills out before it releases the guard, so out holds the answer by the time
  // run() returns here.
  return std::move(*out);
}

std::string content_type(const http::Response& r) {
  auto v = r.headers.get("content-type");
  // A missing header yields an empty string, so the comparison fails with readable text instead of
  // dereferencing an empty optional.
  return v ? std::string(*v) : std::string();
}

class ChartDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id plus a per-process counter gives every test its own directory, and remove_all
    // clears anything left over from an earlier run.
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("qel-chart-docs-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ctx_ = std::make_shared<const ChartDocsContext>(ChartDocsContext{
        .plan = open_plan_store(dir_), .canvas = open_canvas_store(dir_), .now_ms = [] { return kNow; }});
    add_chart_doc_routes(group_, ctx_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Routes are matched by exact pattern, so no path parameters are involved. The Content-Type
  // header is skipped when type is null. An empty body is never set, which is how the EOF case
  // sends no body at all. An unknown route records a test failure and returns 404 without running
  // any handler.
  http::Response call(const char* method, const char* path, const std::string& body = {},
                      const char* type = "application/json") {
    for (const auto& route : group_.routes()) {
      if (route.method == method && route.pattern == path) {
        http::Request req(method, path);
        if (type) req.headers().add("Content-Type", type);
        if (!body.empty()) req.set_body(body);
        return run(route.handler, req);
      }
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return http::Response::empty(404);
  }

  // Expected stored files show this value as at_ms: 1765000000123.
  static constexpr std::int64_t kNow = 1'765'000'000'123;
  fs::path dir_;
  ChartDocsContextPtr ctx_;
  router::RouteGroup group_;
};

// Malformed JSON is answered 400 with the kParse prefix, and well-formed JSON of the wrong shape
// is answered 422 with kDeserialize. Both prefixes are followed by the member path and the line
// and column.
const std::string kDeserialize = "Failed to deserialize the JSON body into the target type: ";
const std::string kParse = "Failed to parse the request body as JSON: ";

// The refusals that are the documents' own: record names and lengths, the null rules, paths.
TEST_F(ChartDocs, BodyRefusalsNameTheRecordThePathAndThePlace) {
  struct Case {
    const char* path;
    std::string body;
    int status;
    std::string text;
  };
  // shape leaves its object open, so each case appends one more member and then the closing brace.
  const std::string anchor = R"({"time":1,"price":2})";
  const std::string shape = R"({"id":"s","kind":"line","anchors":[)" + anchor + "]";
  // Arrays are read as positional structs. A 2-element shape is refused as too short for 12
  // elements, while a 13-element one fails as trailing characters with 400. 1e400 in a known
  // member is a parse error, 400, not a type error.
  const Case cases[] = {
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[)" + shape + R"(,"rungs":2.0}]})", 422,
       kDeserialize + "shapes[0].rungs: invalid type: floating point `2.0`, expected u32 at line 1 column 106"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[["a","b"]]})", 422,
       kDeserialize + "shapes[0]: invalid length 2, expected struct Shape with 12 elements at line 1 column 47"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[["a","b",[],false,null,null,false,null,null,null,false,null,1]]})",
       400, kParse + "shapes[0]: trailing characters at line 1 column 99"},
      {"/api/canvas", R"([0,"x"])", 422, kDeserialize + "invalid length 2, expected struct Canvas with 3 elements at line 1 column 7"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[)" + shape + R"(,"locked":null}]})", 422,
       kDeserialize + "shapes[0].locked: invalid type: null, expected a boolean at line 1 column 108"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[)" + shape + R"(,"hidden":null}]})", 422,
       kDeserialize + "shapes[0].hidden: invalid type: null, expected a boolean at line 1 column 108"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[{"id":"s","kind":"k","anchors":[{"time":1,"price":2,"handles":{"inTime":1,"inPrice":1,"outTime":1}}]}]})",
       422, kDeserialize + "shapes[0].anchors[0].handles: missing field `outPrice` at line 1 column 136"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[{"id":"s","kind":"k","anchors":[{"time":1,"price":2,"handles":[1,2,3]}]}]})",
       422, kDeserialize + "shapes[0].anchors[0].handles: invalid length 3, expected struct Handles with 4 elements at line 1 column 107"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[)" + shape + R"(,"screen":{"x":1}}]})", 422,
       kDeserialize + "shapes[0].screen: missing field `y` at line 1 column 111"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[)" + shape + R"(,"source":[1]}]})", 422,
       kDeserialize + "shapes[0].source: invalid length 1, expected struct SourceRange with 2 elements at line 1 column 107"},
      {"/api/canvas", R"({"instrument":"x","shapes":[]})", 422, kDeserialize + "missing field `at_ms` at line 1 column 30"},
      {"/api/canvas", "null", 422, kDeserialize + "invalid type: null, expected struct Canvas at line 1 column 4"},
      {"/api/canvas", R"({"at_ms":0,"instrument":"x","shapes":[)" + shape + R"(,"share":1e400}]})", 400,
       kParse + "shapes[0].share: number out of range at line 1 column 108"},
      {"/api/plan", R"({"at_ms":0,"instrument":"x","shapes":[{"id":"a","kind":"tp","low":1,"high":2,"rungs":null}]})", 422,
       kDeserialize + "shapes[0].rungs: invalid type: null, expected u32 at line 1 column 89"},
      {"/api/plan", R"({"at_ms":0,"instrument":"x","shapes":[{"id":"a","kind":"tp","low":1,"high":2,"locked":null}]})", 422,
       kDeserialize + "shapes[0].locked: invalid type: null, expected a boolean at line 1 column 90"},
      {"/api/plan", R"({"at_ms":0,"instrument":"x","shapes":[["a","tp",1]]})", 422,
       kDeserialize + "shapes[0]: invalid length 3, expected struct Shape with 8 elements at line 1 column 50"},
      {"/api/plan", R"([0])", 422, kDeserialize + "invalid length 1, expected struct Plan with 3 elements at line 1 column 3"},
      {"/api/plan", R"({"at_ms":0,"instrument":"x","shapes":[{"id":"a","kind":"tp","low":1,"high":2,"rungs":-1}]})", 422,
       kDeserialize + "shapes[0].rungs: invalid value: integer `-1`, expected u32 at line 1 column 87"},
      {"/api/plan", R"({"at_ms":1.5,"instrument":"x","shapes":[]})", 422,
       kDeserialize + "at_ms: invalid type: floating point `1.5`, expected i64 at line 1 column 12"},
      {"/api/plan", "", 400, kParse + "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    // Every case is sent with the default application/json type, so only the body decides the
    // answer.
    http::Response r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(content_type(r), "text/plain; charset=utf-8") << c.body;
  }
  // A non-JSON content type is refused with 415.
  EXPECT_EQ(call("PUT", "/api/plan", "{}", "text/plain").status, 415);
  // None of the refused bodies may have left a file behind.
  EXPECT_FALSE(fs::exists(dir_ / "plan.json"));
  EXPECT_FALSE(fs::exists(dir_ / "canvas.json"));
}

// An unknown member may nest as deep as a 2 MiB body allows; skipping it takes no stack.
TEST_F(ChartDocs, DeepNestingInAnUnknownMemberIsSkippedAndInAKnownOneRefused) {
  // The nest is 2,000,000 characters, one million openings and one million closings. The assertion
  // below keeps the whole body under 2 MiB (2,097,152 bytes), so a 200 shows the member was
  // skipped rather than refused for size.
  const std::size_t depth = 1'000'000;
  const std::string nest = std::string(depth, '[') + std::string(depth, ']');
  const std::string canvas_head = R"({"at_ms":0,"instrument":"x","shapes":[{"id":"s","kind":"k","anchors":[{"time":1,"price":2}],)";
  const std::string plan_head = R"({"at_ms":0,"instrument":"x","shapes":[{"id":"s","kind":"tp","low":1,"high":2,)";
  ASSERT_LT(canvas_head.size() + nest.size() + 20, 2u * 1024 * 1024);
  // The member name "deep" is unknown to both documents, so the nested value is passed over and
  // the save succeeds.
  EXPECT_EQ(call("PUT", "/api/canvas", canvas_head + R"("deep":)" + nest + "}]}").status, 200);
  EXPECT_EQ(call("PUT", "/api/plan", plan_head + R"("deep":)" + nest + "}]}").status, 200);

  // "note" is a known string member, so the first '[' is refused with 422. Only the prefix is
  // compared because the column runs into the millions.
  http::Response known = call("PUT", "/api/canvas", canvas_head + R"("note":)" + nest + "}]}");
  EXPECT_EQ(known.status, 422);
  EXPECT_EQ(known.body.rfind(kDeserialize + "shapes[0].note: invalid type: sequence, expected a string at line 1", 0), 0u)
      << known.body.substr(0, 200);
  http::Response plan_known = call("PUT", "/api/plan", plan_head + R"("level_type":)" + nest + "}]}");
  EXPECT_EQ(plan_known.status, 422);
}

TEST_F(ChartDocs, CanvasIsStoredInItsWrittenFormWithTheServersTime) {
  // The unknown member "x" holds 1e400, which is refused elsewhere when it sits in a known member,
  // and here it is simply dropped. The second shape is a five-element positional array whose
  // anchor [1,2] is time then price.
  const std::string body = R"({"at_ms":5,"instrument":"BTCUSDT","x":{"y":[1e400]},"shapes":[)"
                           R"({"id":"a","kind":"path","anchors":[{"time":-1,"price":0.000001,"handles":null},)"
                           R"({"time":2,"price":1e16,"handles":{"inTime":1,"inPrice":2,"outTime":3,"outPrice":4}}],)"
                           R"("closed":false,"rungs":null,"share":12,"note":null,"screen":{"x":1,"y":0},"hidden":true,)"
                           R"("source":{"from":3,"to":3},"level_type":"lt"},["b","ray",[[1,2]],true,0]]})";
  http::Response put = call("PUT", "/api/canvas", body);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.body, R"({"ok":true,"shapes":2})");
  const std::string stored = slurp(dir_ / "canvas.json");
  // The stored form uses two-space indentation and replaces at_ms 5 with kNow. Integers gain ".0",
  // and 0.000001 is written 1e-6. Null members, and closed when false, are omitted, while locked
  // false is written out. Member order is fixed by the writer, not by the body.
  EXPECT_EQ(stored, R"({
  "at_ms": 1765000000123,
  "instrument": "BTCUSDT",
  "shapes": [
    {
      "id": "a",
      "kind": "path",
      "anchors": [
        {
          "time": -1.0,
          "price": 1e-6
        },
        {
          "time": 2.0,
          "price": 1e16,
          "handles": {
            "inTime": 1.0,
            "inPrice": 2.0,
            "outTime": 3.0,
            "outPrice": 4.0
          }
        }
      ],
      "share": 12.0,
      "locked": false,
      "level_type": "lt",
      "screen": {
        "x": 1.0,
        "y": 0.0
      },
      "hidden": true,
      "source": {
        "from": 3.0,
        "to": 3.0
      }
    },
    {
      "id": "b",
      "kind": "ray",
      "anchors": [
        {
          "time": 1.0,
          "price": 2.0
        }
      ],
      "closed": true,
      "rungs": 0,
      "locked": false
    }
  ]
})");
  http::Response get = call("GET", "/api/canvas");
  EXPECT_EQ(get.status, 200);
  // The GET answer is the stored canvas re-rendered compactly inside
  // {"available":true,"canvas":...}, so the expected text is built with the same writer.
  auto canvas = parse_canvas(stored);
  ASSERT_TRUE(canvas);
  std::string compact;
  JsonWriter w(compact);
  write_json(w, *canvas);
  EXPECT_EQ(get.body, R"({"available":true,"canvas":)" + compact + "}");

  // Stored text with anything after the brace reads as never saved.
  std::ofstream(dir_ / "canvas.json", std::ios::app) << "x";
  http::Response gone = call("GET", "/api/canvas");
  EXPECT_EQ(gone.body, R"({"available":false,"reason":"Nothing has been saved from this chart yet.","path":")" +
                           (dir_ / "canvas.json").string() + "\"}");
  auto trailing = parse_canvas(slurp(dir_ / "canvas.json"));
  ASSERT_FALSE(trailing);
  // rfind with position 0 tests that the error text starts with this phrase.
  EXPECT_EQ(trailing.error().text().rfind("trailing characters at line", 0), 0u);
  EXPECT_EQ(parse_canvas(R"({"at_ms":0,"instrument":1,"shapes":[]})").error().text(),
            "invalid type: integer `1`, expected a string at line 1 column 25");
}

TEST_F(ChartDocs, CanvasChecksRefuseShapeByShapeAndWriteNothing) {
  struct Case {
    // Each case ends with a shape r that always fails. A case meant to be accepted therefore shows
    // up as r's message, which proves q passed and that checks run shape by shape in order.
    std::string shape;  // members after id
    std::string text;   // empty: accepted
  };
  const std::string a = R"("anchors":[{"time":0,"price":1}])";
  const Case cases[] = {
      {R"("kind":"k","anchors":[])", "Shape q has no anchors, so there is nowhere to draw it."},
      {R"("kind":"k","anchors":[{"time":1,"price":0}])", "Shape q has a price or time that is not a usable number."},
      {R"("kind":"k","anchors":[{"time":-5,"price":1}])", ""},
      {R"("kind":"k",)" + a + R"(,"screen":{"x":1,"y":1})", ""},
      {R"("kind":"k",)" + a + R"(,"screen":{"x":1.01,"y":0})", "Shape q has a price or time that is not a usable number."},
      {R"("kind":"k",)" + a + R"(,"source":{"from":2,"to":2})", ""},
      {R"("kind":"k",)" + a + R"(,"source":{"from":2,"to":1})", "Shape q has a price or time that is not a usable number."},
      {R"("kind":"k",)" + a + R"(,"share":100)", ""},
      {R"("kind":"k",)" + a + R"(,"share":101)", "Shape q has a price or time that is not a usable number."},
      {R"("kind":"k","anchors":[{"time":1,"price":1,"handles":{"inTime":-1,"inPrice":-1,"outTime":0,"outPrice":0}}])", ""},
  };
  for (const Case& c : cases) {
    // Removing the file first makes the existence check below belong to this case alone.
    fs::remove(dir_ / "canvas.json");
    // A good first shape, then the one under test, then a failing one that must not be reported.
    const std::string body = R"({"at_ms":0,"instrument":"x","shapes":[{"id":"p",)" + a + R"(,"kind":"k"},{"id":"q",)" +
                             c.shape + R"(},{"id":"r","kind":"k","anchors":[]}]})";
    http::Response r = call("PUT", "/api/canvas", body);
    EXPECT_EQ(r.status, 400) << c.shape;
    EXPECT_EQ(r.body, c.text.empty() ? "Shape r has no anchors, so there is nowhere to draw it." : c.text) << c.shape;
    EXPECT_EQ(content_type(r), "text/plain; charset=utf-8");
    EXPECT_FALSE(fs::exists(dir_ / "canvas.json"));
  }
}

TEST_F(ChartDocs, PlanChecksSharesAndAnswers) {
  struct Case {
    std::string shapes;
    int status;
    std::string body;  // the answer, JSON or plain text
  };
  const Case cases[] = {
      {"", 200, R"({"ok":true,"shapes":0,"planned_share_pct":0.0})"},
      {R"({"id":"a","kind":"tp","low":100,"high":101,"share_pct":30})", 200, R"({"ok":true,"shapes":1,"planned_share_pct":30.0})"},
      {R"({"id":"a","kind":"tp","low":1,"high":2,"share_pct":30},{"id":"b","kind":"tp","low":1,"high":2,"share_pct":20},)"
       R"({"id":"c","kind":"stop","low":1,"high":2,"share_pct":50},{"id":"d","kind":"tp","low":1,"high":2,"share_pct":null})",
       200, R"({"ok":true,"shapes":4,"planned_share_pct":50.0})"},
      {R"({"id":"a","kind":"tp","low":10,"high":-1,"share_pct":0},{"id":"b","kind":"tp","low":1,"high":2,"share_pct":100})",
       200, R"({"ok":true,"shapes":2,"planned_share_pct":100.0})"},
      {R"({"id":"a","kind":"TP","low":100,"high":101})", 400, R"(Shape a has kind "TP", which the system does not read.)"},
      {R"({"id":"a","kind":"t\"p\n","low":0,"high":101})", 400, R"(Shape a has kind "t\"p\n", which the system does not read.)"},
      {R"({"id":"a","kind":"hline","low":0,"high":101})", 400, "Shape a has no prices."},
      {R"({"id":"a","kind":"hline","low":-3,"high":101})", 400, "Shape a has no prices."},
      {R"({"id":"a","kind":"tp","low":1,"high":2,"share_pct":100.5})", 400,
       "Shape a has a share of 100.5, which is not a percentage."},
      {R"({"id":"a","kind":"tp","low":1,"high":2,"share_pct":-5})", 400, "Shape a has a share of -5, which is not a percentage."},
      {R"({"id":"a","kind":"tp","low":1,"high":2},{"id":"b","kind":"zzz","low":0,"high":2},{"id":"c","kind":"tp","low":0,"high":2})",
       400, R"(Shape b has kind "zzz", which the system does not read.)"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_ / "plan.json");
    http::Response r = call("PUT", "/api/plan", R"({"at_ms":0,"instrument":"BTCUSDT","shapes":[)" + c.shapes + "]}");
    EXPECT_EQ(r.status, c.status) << c.shapes;
    EXPECT_EQ(r.body, c.body) << c.shapes;
    // A file exists exactly when the save was answered 200.
    EXPECT_EQ(fs::exists(dir_ / "plan.json"), c.status == 200) << c.shapes;
  }
}

TEST_F(ChartDocs, PlanIsStoredWithTheServersTimeAndReadBackAsStored) {
  // Before any save the plan answer is unavailable with a reason, and unlike the canvas answer it
  // carries no path.
  EXPECT_EQ(call("GET", "/api/plan").body,
            R"({"available":false,"reason":"Nothing has been drawn yet. The system will take no trade until there are levels to take profit at."})");
  ASSERT_EQ(call("PUT", "/api/plan",
                 R"({"at_ms":0,"instrument":"BTCUSDT","extra":[1],"shapes":[{"id":"a","kind":"tp","low":100,"high":101,)"
                 R"("share_pct":30,"level_type":null,"x":{}},{"id":"b","kind":"vlevel","low":5,"high":6,"rungs":3,"locked":true,"level_type":"v"}]})")
                .status,
            200);
  EXPECT_EQ(slurp(dir_ / "plan.json"), R"({
  "at_ms": 1765000000123,
  "instrument": "BTCUSDT",
  "shapes": [
    {
      "id": "a",
      "kind": "tp",
      "low": 100.0,
      "high": 101.0,
      "rungs": 0,
      "share_pct": 30.0,
      "locked": false
    },
    {
      "id": "b",
      "kind": "vlevel",
      "low": 5.0,
      "high": 6.0,
      "rungs": 3,
      "locked": true,
      "level_type": "v"
    }
  ]
})");
  // The GET answer adds planned_share_pct, which is 30.0 from a alone because b has no share.
  EXPECT_EQ(call("GET", "/api/plan").body,
            R"({"available":true,"plan":{"at_ms":1765000000123,"instrument":"BTCUSDT","shapes":[)"
            R"({"id":"a","kind":"tp","low":100.0,"high":101.0,"rungs":0,"share_pct":30.0,"locked":false},)"
            R"({"id":"b","kind":"vlevel","low":5.0,"high":6.0,"rungs":3,"locked":true,"level_type":"v"}]},"planned_share_pct":30.0})");
  // A hand-edited plan is answered as it stands: shares outside the range still count.
  std::ofstream(dir_ / "plan.json", std::ios::trunc)
      << R"({"at_ms":1,"instrument":"x","shapes":[{"id":"a","kind":"tp","low":1,"high":1,"share_pct":150},)"
         R"({"id":"b","kind":"tp","low":1,"high":1,"share_pct":1e308},{"id":"c","kind":"tp","low":1,"high":1,"share_pct":1e308}]})";
  const std::string edited = call("GET", "/api/plan").body;
  EXPECT_NE(edited.find(R"("planned_share_pct":null})"), std::string::npos) << edited;
  // A stored plan missing instrument and shapes reads as unavailable.
  std::ofstream(dir_ / "plan.json", std::ios::trunc) << R"({"at_ms":1})";
  EXPECT_EQ(call("GET", "/api/plan").body.rfind(R"({"available":false,)", 0), 0u);
}

TEST_F(ChartDocs, AFailedSaveAnswersInPlainTextAndKeepsTheOldFile) {
  const std::string canvas = R"({"at_ms":0,"instrument":"x","shapes":[]})";
  const std::string plan = R"({"at_ms":0,"instrument":"x","shapes":[]})";
  ASSERT_EQ(call("PUT", "/api/canvas", canvas).status, 200);
  ASSERT_EQ(call("PUT", "/api/plan", plan).status, 200);
  const std::string old_canvas = slurp(dir_ / "canvas.json");
  const std::string old_plan = slurp(dir_ / "plan.json");
  // A directory in place of the .tmp file makes the save fail. That both old files survive shows
  // that a save goes through the .tmp name and never writes the document file directly.
  fs::create_directories(dir_ / "canvas.json.tmp");
  fs::create_directories(dir_ / "plan.json.tmp");
  http::Response c = call("PUT", "/api/canvas", R"({"at_ms":0,"instrument":"new","shapes":[]})");
  http::Response p = call("PUT", "/api/plan", R"({"at_ms":0,"instrument":"new","shapes":[]})");
  EXPECT_EQ(c.status, 400);
  // The failure text chains the document, the storage layer and the system's error message, and it
  // is answered 400 in plain text.
  EXPECT_EQ(c.body, "storing the canvas: state storage: Is a directory");
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.body, "storing the plan: state storage: Is a directory");
  EXPECT_EQ(content_type(c), "text/plain; charset=utf-8");
  EXPECT_EQ(slurp(dir_ / "canvas.json"), old_canvas);
  EXPECT_EQ(slurp(dir_ / "plan.json"), old_plan);
}

// Seeded random documents: written, read and written again give the same value and bytes.
TEST(ChartDocsRoundTrip, RandomDocumentsKeepTheirValueAndBytes) {
  // A fixed seed makes each round reproducible, and the seed and round are printed in every
  // failure.
  const unsigned seed = 20261212;
  std::mt19937_64 rng(seed);
  auto coin = [&] { return (rng() & 1) != 0; };
  auto number = [&]() -> double {
    // The cases are integers in [-1000000, 1000000], 53-bit integers scaled down by up to 2^-79,
    // negative ones scaled up by up to 2^29, small multiples of 1e-7, and doubles built straight
    // from random bits.
    switch (rng() % 5) {
      case 0: return static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000);
      case 1: return std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80));
      case 2: return -std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 30));
      case 3: return 1e-7 * static_cast<double>(rng() % 1000);
      default: return std::bit_cast<double>((rng() & 0x7FEFFFFFFFFFFFFFull));
    }
  };
  auto text = [&] {
    // Quote, backslash, control characters and one-, two-, three- and four-byte UTF-8 exercise
    // string escaping, and zero pieces gives an empty string.
    static const char* pieces[] = {"a", "Z", "\"", "\\", "\n", "\t", "\x01", "é", "€", "𝄞", " ", "/"};
    std::string s;
    for (std::size_t n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    Canvas c;
    c.at_ms = static_cast<std::int64_t>(rng());
    c.instrument = text();
    for (std::size_t n = rng() % 4; n > 0; --n) {
      CanvasShape s;
      s.id = text();
      s.kind = text();
      for (std::size_t k = rng() % 3; k > 0; --k) {
        Anchor a{number(), number(), std::nullopt};
        if (coin()) a.handles = Handles{number(), number(), number(), number()};
        s.anchors.push_back(a);
      }
      s.closed = coin();
      if (coin()) s.rungs = static_cast<std::uint32_t>(rng());
      if (coin()) s.share = number();
      s.locked = coin();
      if (coin()) s.level_type = text();
      if (coin()) s.note = text();
      if (coin()) s.screen = ScreenPos{number(), number()};
      s.hidden = coin();
      if (coin()) s.source = SourceRange{number(), number()};
      c.shapes.push_back(std::move(s));
    }
    // Parsing back must give an equal value, and rendering that value must repeat the bytes, so
    // number output must read back exactly and come out the same each time.
    const std::string once = render_canvas(c);
    auto back = parse_canvas(once);
    ASSERT_TRUE(back) << "seed " << seed << " round " << round << ": " << back.error().text();
    EXPECT_EQ(*back, c) << "seed " << seed << " round " << round;
    EXPECT_EQ(render_canvas(*back), once) << "seed " << seed << " round " << round;

    Plan p;
    p.at_ms = static_cast<std::int64_t>(rng());
    p.instrument = text();
    for (std::size_t n = rng() % 4; n > 0; --n) {
      // Positional order is id, kind, low, high, rungs, share_pct, locked, level_type, and the two
      // optionals are then set at random.
      PlanShape s{text(), text(), number(), number(), static_cast<std::uint32_t>(rng()), std::nullopt, coin(), std::nullopt};
      if (coin()) s.share_pct = number();
      if (coin()) s.level_type = text();
      p.shapes.push_back(std::move(s));
    }
    const std::string plan_text = render_plan(p);
    // The plan is read with the generic decoder; the value and bytes must still match the
    // original.
    auto plan_back = decode_json<Plan>(plan_text);
    ASSERT_TRUE(plan_back) << "seed " << seed << " round " << round << ": " << plan_back.error().text();
    EXPECT_EQ(*plan_back, p) << "seed " << seed << " round " << round;
    EXPECT_EQ(render_plan(*plan_back), plan_text) << "seed " << seed << " round " << round;
  }
}

// Concurrent saves leave one whole document; reads meanwhile see an old or a new one, whole.
TEST_F(ChartDocs, ConcurrentSavesAndReadsSeeWholeDocuments) {
  const int writers = 6;
  // Writer i's note is 4000 copies of the letter 'a' + i, so a whole document always holds one
  // unbroken run of a single letter.
  auto body = [](int i) {
    return R"({"at_ms":0,"instrument":"w)" + std::to_string(i) + R"(","shapes":[)" +
           std::string(R"({"id":"s","kind":"k","anchors":[{"time":1,"price":2}],"note":")") + std::string(4000, 'a' + i) +
           R"("}]})";
  };
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      http::Response r = call("GET", "/api/canvas");
      // Any answer that is neither available nor unavailable counts as torn.
      if (r.body.rfind(R"({"available":true,)", 0) != 0 && r.body.rfind(R"({"available":false,)", 0) != 0) ++torn;
      // The letter right after "note":" picks the run to look for. A missing run of 4000 means the
      // reader saw parts of two saves.
      if (r.body.rfind(R"({"available":true,)", 0) == 0 && r.body.find(std::string(4000, r.body[r.body.find("\"note\":\"") + 8])) == std::string::npos) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) {
    // Each call builds its own io_context, so the writers reach the shared context and stores at
    // the same time.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) EXPECT_EQ(call("PUT", "/api/canvas", body(i)).status, 200);
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // After all saves the file must still parse as one whole document with the full 4000-character
  // note.
  auto final_canvas = parse_canvas(slurp(dir_ / "canvas.json"));
  ASSERT_TRUE(final_canvas);
  ASSERT_EQ(final_canvas->shapes.size(), 1u);
  EXPECT_EQ(final_canvas->shapes[0].note->size(), 4000u);
  // No temporary file may remain once every save has finished.
  EXPECT_FALSE(fs::exists(dir_ / "canvas.json.tmp"));
}

}  // namespace
}  // namespace qel::chart_docs
