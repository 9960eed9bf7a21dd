#include "json/decode.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

struct Handles {
  double in_time = 0;
  double in_price = 0;
  double out_time = 0;
  double out_price = 0;
};
constexpr auto json_record(JsonType<Handles>) {
  return json_record_spec("Handles", json_required("inTime", &Handles::in_time),
                          json_required("inPrice", &Handles::in_price),
                          json_required("outTime", &Handles::out_time),
                          json_required("outPrice", &Handles::out_price));
}

struct Anchor {
  double time = 0;
  double price = 0;
  std::optional<Handles> handles;
};
constexpr auto json_record(JsonType<Anchor>) {
  return json_record_spec("Anchor", json_required("time", &Anchor::time),
                          json_required("price", &Anchor::price),
                          json_optional("handles", &Anchor::handles));
}

struct Shape {
  std::string id;
  std::vector<Anchor> anchors;
  bool closed = false;
  std::optional<std::uint32_t> rungs;
};
constexpr auto json_record(JsonType<Shape>) {
  return json_record_spec("Shape", json_required("id", &Shape::id),
                          json_required("anchors", &Shape::anchors),
                          json_optional("closed", &Shape::closed),
                          json_optional("rungs", &Shape::rungs));
}

struct Doc {
  std::int64_t at_ms = 0;
  std::vector<Shape> shapes;
  Json extra;
};
constexpr auto json_record(JsonType<Doc>) {
  return json_record_spec("Doc", json_required("at_ms", &Doc::at_ms),
                          json_required("shapes", &Doc::shapes), json_optional("extra", &Doc::extra));
}

TEST(Decode, ReadsNestedRecords) {
  auto d = decode_json<Doc>(
      R"({"at_ms":5,"shapes":[{"id":"a","anchors":[{"time":1,"price":2.5,"handles":null}],"x":[[1e400]]}]})");
  ASSERT_TRUE(d) << d.error().detail();
  EXPECT_EQ(d->at_ms, 5);
  ASSERT_EQ(d->shapes.size(), 1u);
  EXPECT_EQ(d->shapes[0].anchors[0].price, 2.5);
  EXPECT_FALSE(d->shapes[0].anchors[0].handles);
}

}  // namespace
}  // namespace qel
