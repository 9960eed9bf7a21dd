/*
 * Checks the router's request extractors: percent decoding, query parsing, path parameters, the
 * JSON content-type test and typed JSON bodies. It also checks the wrappers that call a handler
 * only after extraction succeeds. Each refusal is checked for its status and its plain-text body,
 * which fixes which failure maps to 400, 413, 415 or 422.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/router/extract.h"
#include "server/router/router.h"
#include "server/router/run_async.h"

namespace qel::router {
namespace {

using testing_support::run_async;
using ::testing::StartsWith;

// Hex digits of either case decode. An escape without two hex digits is kept as written, and a
// plus sign stays a plus.
TEST(PercentDecode, EscapesDecodedAndBrokenOnesKept) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("%2e%2E"), "..");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

// Pairs split on & and =, with + read as a space and escapes decoded. A repeated key keeps its
// last value, a key without = gets an empty value, an empty segment is skipped, and an empty key
// is kept.
TEST(QueryMap, FormDecodedPairs) {
  struct Case {
    const char* query;
    QueryMap expected;
  };
  const Case cases[] = {
      {"", {}},
      {"timeframe=5m", {{"timeframe", "5m"}}},
      {"a=1&b=x+y&c=%26%3D", {{"a", "1"}, {"b", "x y"}, {"c", "&="}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"flag&&=v", {{"flag", ""}, {"", "v"}}},
      {"k=%C3%A9", {{"k", "\xC3\xA9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parse_query(c.query);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.expected);
  }
}

// A decoded byte that is not valid UTF-8 fails the whole query with 400, while a target with no
// query gives an empty map.
TEST(QueryMap, TextThatIsNotUtf8Is400) {
  http::Request req("GET", "/api/footprint?tf=%FF");
  auto got = query_map(req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 400);
  EXPECT_THAT(got.error().body, StartsWith("Failed to deserialize query string: "));

  http::Request none("GET", "/api/footprint");
  ASSERT_TRUE(query_map(none));
  EXPECT_TRUE(query_map(none)->empty());
}

// Routes a request through a one-route router so the parameter is captured as in service.
Expected<std::string, http::Response> param_of(const std::string& target) {
  // Starts as an error with status 0, so a route that never ran can be told apart from one that
  // set a result.
  Expected<std::string, http::Response> out = unexpected(http::Response::empty(0));
  Router r;
  r.route("GET", "/api/config/{name}", [&out](http::Request& req) -> boost::asio::awaitable<http::Response> {
    out = path_param(req, "name");
    co_return http::Response::empty(204);
  });
  http::Request req("GET", target);
  run_async(r.build()(req));
  return out;
}

TEST(PathParam, PercentDecodedAnd400WhenNotUtf8) {
  EXPECT_EQ(param_of("/api/config/weights").value(), "weights");
  EXPECT_EQ(param_of("/api/config/we%69ghts%20x").value(), "weights x");
  // %C3%28 decodes to a lead byte followed by a byte that cannot continue it, so the parameter is
  // refused.
  auto bad = param_of("/api/config/%C3%28");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
}

// The media type matches case-insensitively and may carry parameters or end in +json. text/json, a
// longer subtype and a trailing non-ASCII byte do not count as JSON.
TEST(JsonContentType, ApplicationJsonOrAJsonSuffix) {
  struct Case {
    const char* value;  // nullptr: no header
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/problem+json", true},
      {"application/vnd.api+json;v=1", true},
      {nullptr, false},
      {"", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"application", false},
      {"application/json\x80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<none>");
    http::Headers h;
    if (c.value) h.add("Content-Type", c.value);
    EXPECT_EQ(is_json_content_type(h), c.json);
  }
}

// qty is unsigned, so a negative value fails deserialisation and the message names the field's
// path.
struct Item {
  std::string name;
  std::uint32_t qty = 0;
};
// Names the record in decoder messages and marks both fields as required.
constexpr auto json_record(JsonType<Item>) {
  return json_record_spec("Item", json_required("name", &Item::name), json_required("qty", &Item::qty));
}
struct Order {
  std::vector<Item> items;
};
constexpr auto json_record(JsonType<Order>) {
  return json_record_spec("Order", json_required("items", &Order::items));
}

// A null type sends no Content-Type header.
Expected<Order, http::Response> post_order(std::string body, const char* type = "application/json") {
  http::Request req("POST", "/api/order");
  if (type) req.headers().add("content-type", type);
  req.set_body(std::move(body));
  return run_async(json_body<Order>(req));
}

TEST(JsonBody, DecodesIntoTheBodyType) {
  // The unknown extra field is ignored, not refused.
  auto got = post_order(R"({"items":[{"name":"a","qty":2}],"extra":{"x":[1]}})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->items.size(), 1u);
  EXPECT_EQ(got->items[0].qty, 2u);
}

// Syntax failures give 400 and shape failures give 422, with the field path, such as items[1].qty,
// placed before the reason. A top-level array fails shape because an Order is an object.
TEST(JsonBody, RefusalsArePlainTextWithTheirStatus) {
  struct Case {
    std::string body;
    const char* type;
    int status;
    std::string text;  // whole text, or its opening when it ends in "..."
  };
  const Case cases[] = {
      {"{}", nullptr, 415, "Expected request with `Content-Type: application/json`"},
      {"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"items\":[", "application/json", 400, "Failed to parse the request body as JSON: ..."},
      {"", "application/json", 400, "Failed to parse the request body as JSON: ..."},
      {"{\"items\":[]} x", "application/json", 400, "Failed to parse the request body as JSON: ..."},
      {R"({"items":[{"name":"a","qty":1},{"name":"b","qty":-1}]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: items[1].qty: ..."},
      {R"({"items":[{"name":"a"}]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: items[0]: missing field `qty`..."},
      {R"({"items":[],"items":[]})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `items`..."},
      {"[1]", "application/json", 422, "Failed to deserialize the JSON body into the target type: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = post_order(c.body, c.type);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, c.status);
    EXPECT_EQ(got.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    // A trailing ... marks an expected opening, so only that prefix is compared.
    if (c.text.ends_with("...")) {
      EXPECT_THAT(got.error().body, StartsWith(c.text.substr(0, c.text.size() - 3)));
    } else {
      EXPECT_EQ(got.error().body, c.text);
    }
  }
}

TEST(JsonBody, TwoMebibytesAreReadAndOneByteMoreIs413) {
  // A valid document padded with white space to the exact size.
  const std::string doc = R"({"items":[]})";
  // kJsonBodyLimit is 2 × 1024 × 1024 = 2,097,152 bytes. A body of exactly that size is decoded,
  // and one byte more gives 413.
  std::string at_limit = doc + std::string(kJsonBodyLimit - doc.size(), ' ');
  ASSERT_EQ(at_limit.size(), 2'097'152u);
  EXPECT_TRUE(post_order(at_limit));
  auto over = post_order(at_limit + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 413);
  EXPECT_EQ(over.error().body, "Failed to buffer the request body: length limit exceeded");
}

// runs rises only after extraction succeeds. The request without a content type gets 415 and the
// non-UTF-8 query gets 400 without entering the handler, so runs ends at 1 and then at 2.
TEST(Handlers, TheHandlerRunsOnlyWithWhatItTakes) {
  int runs = 0;
  const std::string label = "items: ";
  http::Handler with_body = json_handler<Order>(
      [&runs, label](http::Request&, Order order) -> boost::asio::awaitable<http::Response> {
        ++runs;
        co_return http::Response::text(200, label + std::to_string(order.items.size()));
      });
  http::Request good("POST", "/api/order");
  good.headers().add("content-type", "application/json");
  good.set_body(R"({"items":[{"name":"a","qty":1}]})");
  EXPECT_EQ(run_async(with_body(good)).body, "items: 1");
  http::Request untyped("POST", "/api/order");
  untyped.set_body("{}");
  EXPECT_EQ(run_async(with_body(untyped)).status, 415);
  EXPECT_EQ(runs, 1);

  http::Handler with_query = query_handler(
      [&runs](http::Request&, QueryMap q) -> boost::asio::awaitable<http::Response> {
        ++runs;
        co_return http::Response::text(200, q["timeframe"]);
      });
  http::Request tf("GET", "/api/footprint?timeframe=5m");
  EXPECT_EQ(run_async(with_query(tf)).body, "5m");
  http::Request bad("GET", "/api/footprint?timeframe=%FF");
  EXPECT_EQ(run_async(with_query(bad)).status, 400);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace qel::router
