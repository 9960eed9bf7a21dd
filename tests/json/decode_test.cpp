/*
 * Tests decoding JSON into C++ types. A struct opts in with a json_record overload chosen by the
 * JsonType<T> tag, binding keys to members as required, optional or defaulted. An enum opts in
 * with a json_decode overload that maps strings to indexes through read_choice. decode_json parses
 * text, decode_json_value reads an already parsed Json, and decode_json_into fills an existing
 * object. Errors carry a member path, a message, a text position and a kind, Data for shape faults
 * and Syntax for text faults. A record also decodes from an array, taking its members in declared
 * order.
 */
#include "json/decode.h"

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

// All four members are required when a Handles appears.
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
// Absent or null handles leaves the optional empty.
constexpr auto json_record(JsonType<Anchor>) {
  return json_record_spec("Anchor", json_required("time", &Anchor::time),
                          json_required("price", &Anchor::price),
                          json_optional("handles", &Anchor::handles));
}

enum class Kind { Line, Zone, Ray };

bool json_decode(JsonDecoder& d, Kind& out) {
  std::size_t i = 0;
  if (!d.read_choice(i, {"line", "zone", "ray"})) return false;
  out = static_cast<Kind>(i);
  return true;
}

struct Shape {
  std::string id;
  Kind kind = Kind::Line;
  std::vector<Anchor> anchors;
  bool closed = false;
  std::optional<std::uint32_t> rungs;
  std::optional<double> share;
};
// Six members, in this order, which the array form of a Shape follows.
constexpr auto json_record(JsonType<Shape>) {
  return json_record_spec("Shape", json_required("id", &Shape::id), json_required("kind", &Shape::kind),
                          json_required("anchors", &Shape::anchors),
                          json_optional("closed", &Shape::closed), json_optional("rungs", &Shape::rungs),
                          json_optional("share", &Shape::share));
}

struct Sketch {
  std::int64_t at_ms = 0;
  std::vector<Shape> shapes;
  // Kept as a parsed Json value, compared whole below.
  Json extra;
  // A u8 with a nonzero default, so an absent key is visible.
  std::uint8_t small = 7;
};
constexpr auto json_record(JsonType<Sketch>) {
  return json_record_spec("Sketch", json_required("at_ms", &Sketch::at_ms),
                          json_required("shapes", &Sketch::shapes), json_optional("extra", &Sketch::extra),
                          json_optional("small", &Sketch::small));
}

TEST(Decode, ReadsRecordsWithDefaultsAndSkipsUnknownMembers) {
  // 200 nested arrays under an unknown key are skipped without error. The same depth under the
  // kept "extra" fails with a recursion limit, and 1e400 is skipped here but refused in a kept
  // double.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  auto d = decode_json<Sketch>(
      R"({"at_ms":-5,"unknown":)" + deep +
      R"(,"shapes":[{"id":"a","kind":"zone","anchors":[{"time":1,"price":2.5,"handles":null},)"
      R"({"time":3,"price":4,"handles":{"inTime":1,"inPrice":2,"outTime":3,"outPrice":4,"x":1e400}}],)"
      R"("closed":null,"rungs":0,"note":{"a":[1e400]}},["b","ray",[]]],"extra":{"k":[1,2.0]}})");
  ASSERT_TRUE(d) << d.error().detail();
  EXPECT_EQ(d->at_ms, -5);
  ASSERT_EQ(d->shapes.size(), 2u);
  const Shape& a = d->shapes[0];
  EXPECT_EQ(a.kind, Kind::Zone);
  // A null "closed" leaves the bool false, and rungs 0 is stored as an engaged optional.
  EXPECT_FALSE(a.closed);
  EXPECT_EQ(a.rungs, 0u);
  EXPECT_FALSE(a.share);
  ASSERT_EQ(a.anchors.size(), 2u);
  EXPECT_FALSE(a.anchors[0].handles);
  ASSERT_TRUE(a.anchors[1].handles);
  EXPECT_EQ(a.anchors[1].handles->out_price, 4.0);
  EXPECT_EQ(d->shapes[1].id, "b");
  EXPECT_EQ(d->shapes[1].kind, Kind::Ray);
  EXPECT_TRUE(d->shapes[1].anchors.empty());
  EXPECT_EQ(d->extra, Json::parse(R"({"k":[1,2.0]})"));
  EXPECT_EQ(d->small, 7);  // absent: the default stays
}

TEST(Decode, KeysCompareAfterEscapesAndExactly) {
  auto d = decode_json<Sketch>(R"({"at\u005fms":3,"shapes":[],"AT_MS":"ignored"})");
  ASSERT_TRUE(d) << d.error().detail();
  EXPECT_EQ(d->at_ms, 3);
}

TEST(Decode, NumbersOfEveryKindForFloatMembers) {
  // The largest u64 is accepted into a double member, as is a negative integer.
  auto d = decode_json<Anchor>(R"({"time":18446744073709551615,"price":-3})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->time, 18446744073709551615.0);
  EXPECT_EQ(d->price, -3.0);
}

// Each refusal: the detail the body reader prints (path, message, position) and its kind.
TEST(Decode, RefusalsNameThePathTheFaultAndThePlace) {
  struct Case {
    std::string body;
    std::string detail;
    JsonErrorKind kind;
  };
  // A minimal valid shape, repeated to push later faults to known columns.
  const std::string shape = R"({"id":"s","kind":"line","anchors":[]})";
  const JsonErrorKind kData = JsonErrorKind::Data;
  const JsonErrorKind kSyntax = JsonErrorKind::Syntax;
  // An empty detail marks a body that must decode. The column points at the last character read:
  // `{"shapes":[]}` has 13 characters, so the missing-field report is at column 13.
  const Case cases[] = {
      {R"({"shapes":[]})", "missing field `at_ms` at line 1 column 13", kData},
      {R"({"at_ms":1,"shapes":[)" + shape + "," + shape + R"(,{"id":"s","anchors":[]}]})",
       "shapes[2]: missing field `kind` at line 1 column 120", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","id":"t"}]})",
       "shapes[0]: duplicate field `id` at line 1 column 35", kData},
      {R"({"at_ms":1,"at_ms":1,"shapes":[]})", "duplicate field `at_ms` at line 1 column 18", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[],"rungs":null,"rungs":null}]})",
       "shapes[0]: duplicate field `rungs` at line 1 column 78", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[],"rungs":2.0}]})",
       "shapes[0].rungs: invalid type: floating point `2.0`, expected u32 at line 1 column 69", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[],"rungs":-1}]})",
       "shapes[0].rungs: invalid value: integer `-1`, expected u32 at line 1 column 68", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[],"rungs":4294967296}]})",
       "shapes[0].rungs: invalid value: integer `4294967296`, expected u32 at line 1 column 76", kData},
      {R"({"at_ms":1.5,"shapes":[]})", "at_ms: invalid type: floating point `1.5`, expected i64 at line 1 column 12", kData},
      {R"({"at_ms":1e3,"shapes":[]})", "at_ms: invalid type: floating point `1000.0`, expected i64 at line 1 column 12", kData},
      {R"({"at_ms":9223372036854775808,"shapes":[]})",
       "at_ms: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28", kData},
      {R"({"at_ms":18446744073709551616,"shapes":[]})",
       "at_ms: invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 29", kData},
      {R"({"at_ms":1,"shapes":[],"small":256})", "small: invalid value: integer `256`, expected u8 at line 1 column 34", kData},
      {"null", "invalid type: null, expected struct Sketch at line 1 column 4", kData},
      {"\"x\\ty\"", "invalid type: string \"x\\ty\", expected struct Sketch at line 1 column 6", kData},
      {"true", "invalid type: boolean `true`, expected struct Sketch at line 1 column 4", kData},
      {"12", "invalid type: integer `12`, expected struct Sketch at line 1 column 2", kData},
      {R"({"at_ms":"1","shapes":[]})", "at_ms: invalid type: string \"1\", expected i64 at line 1 column 12", kData},
      {R"({"at_ms":1,"shapes":{}})", "shapes: invalid type: map, expected a sequence at line 1 column 20", kData},
      {R"({"at_ms":1,"shapes":[{"id":["x"]}]})", "shapes[0].id: invalid type: sequence, expected a string at line 1 column 27", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"arc","anchors":[]}]})",
       "shapes[0].kind: unknown variant `arc`, expected one of `line`, `zone`, `ray` at line 1 column 43", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[{"time":"x","price":1}]}]})",
       "shapes[0].anchors[0].time: invalid type: string \"x\", expected f64 at line 1 column 67", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[{"time":1,"price":1,"handles":{"inTime":1,"inPrice":1,"outTime":1}}]}]})",
       "shapes[0].anchors[0].handles: missing field `outPrice` at line 1 column 122", kData},
      {R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[],"share":1e400}]})",
       "shapes[0].share: number out of range at line 1 column 71", kSyntax},
      {R"({"at_ms":1,"shapes":[["s","line"]]})",
       "shapes[0]: invalid length 2, expected struct Shape with 6 elements at line 1 column 33", kData},
      {R"({"at_ms":1,"shapes":[["s","line",[],false,null,null,7]]})",
       "shapes[0]: trailing characters at line 1 column 53", kSyntax},
      {R"({"at_ms":1,"shapes":[["s","line",[],false,null,2.5]]})", "", kSyntax},
      {R"({"at_ms":1,"shapes":[]} x)", "trailing characters at line 1 column 25", kSyntax},
      {"", "EOF while parsing a value at line 1 column 0", kSyntax},
      {R"({"at_ms":1,"zz":[1,},"shapes":[]})", "zz: expected value at line 1 column 20", kSyntax},
      {R"({"at_ms":1,"z\u005a":[1,},"shapes":[]})", "zZ: expected value at line 1 column 25", kSyntax},
      {R"({"at_ms":1,"shapes":[],"small":-0})", "", kSyntax},
      {R"({"at_ms":1,"shapes":[],"small":-1})", "small: invalid value: integer `-1`, expected u8 at line 1 column 33", kData},
      {R"({"at_ms":1,"shapes":[],)", "EOF while parsing a value at line 1 column 23", kSyntax},
      {R"({"at_ms":1,"shapes":[)" + shape + R"( )" + shape + "]}",
       "shapes: expected `,` or `]` at line 1 column 60", kSyntax},
      {"{\n  \"at_ms\": 1,\n  \"shapes\": 5\n}", "shapes: invalid type: integer `5`, expected a sequence at line 3 column 13", kData},
      {R"({"at_ms":1,"shapes":[],"extra":{"a":1,"a":2}})", "extra: duplicate key `a` at line 1 column 41", kSyntax},
      {R"({"at_ms":1,"shapes":[],"extra":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "extra: recursion limit exceeded at line 1 column 159", kSyntax},
  };
  // Each refusal must match the whole detail text and the kind.
  for (const Case& c : cases) {
    auto d = decode_json<Sketch>(c.body);
    if (c.detail.empty()) {
      EXPECT_TRUE(d) << c.body << " -> " << d.error().detail();
      continue;
    }
    ASSERT_FALSE(d) << c.body;
    EXPECT_EQ(d.error().detail(), c.detail) << c.body;
    EXPECT_EQ(d.error().kind, c.kind) << c.body;
  }
}

// An unknown member's value is skipped by a scan of its own; it must take exactly the texts the
// document reader takes, apart from what only a kept value is checked for (repeated keys,
// depth, numbers too large for a double).
TEST(Decode, SkippingAgreesWithTheDocumentReader) {
  // Seeds cover every value kind; random edits make valid and invalid variants of them.
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2,3.5e2,true,null],"b":{"c":"\u00e9\n","d":[[],{}]}})",
      R"(["x\"y",{"k":{"k":{"k":0.5}}},-0,1E9])",
  };
  // Structural characters, escape and number pieces, literal letters, whitespace and non-ASCII
  // bytes, including bytes that are not valid UTF-8.
  const std::string alphabet = std::string("{}[],:\"\\019.eE+-tfnlu \n\x80\xC3\xA9\xFF");
  // A fixed seed keeps the 20000 variants the same on every run.
  std::mt19937 rng(3);
  for (int k = 0; k < 20000; ++k) {
    std::string text = seeds[k % seeds.size()];
    // At e = 0 the test always passes and at e = 2 never, so each text gets one or two edits.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 2) && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      if (rng() % 2) {
        text.erase(at, 1);
      } else {
        text.insert(text.begin() + at, alphabet[rng() % alphabet.size()]);
      }
    }
    auto doc = read_json(text);
    // Duplicate keys and doubles out of range fail only when a value is kept, so those texts are
    // left out of the comparison.
    if (!doc && (doc.error().message.rfind("duplicate key", 0) == 0 ||
                 doc.error().message == "number out of range")) {
      continue;
    }
    // The text sits as the value of an unknown member, so only the skipping scan reads it.
    auto skipped = decode_json<Sketch>(R"({"at_ms":1,"u":)" + text + R"(,"shapes":[]})");
    // Blank text is no value at all, so the record must fail even if the document reader accepted
    // it.
    if (doc && text.find_first_not_of(" \n") != std::string::npos) {
      ASSERT_TRUE(skipped) << text << " -> " << skipped.error().detail();
    } else {
      ASSERT_FALSE(skipped) << text;
    }
  }
}

// A Json value has no text positions, so the detail ends after the message.
TEST(Decode, DocumentValuesDecodeWithPathButNoPosition) {
  Json j = Json::parse(R"({"at_ms":1,"shapes":[{"id":"s","kind":"line","anchors":[{"time":true}]}]})");
  auto d = decode_json_value<Sketch>(j);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().detail(), "shapes[0].anchors[0].time: invalid type: boolean `true`, expected f64");
  auto ok = decode_json_value<Anchor>(Json::parse(R"({"time":1,"price":2})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->price, 2.0);
}

enum class Side { Buy, Sell };

bool json_decode(JsonDecoder& d, Side& out) {
  std::size_t i = 0;
  // The same read_choice pattern as Kind: buy is 0, sell is 1.
  if (!d.read_choice(i, {"buy", "sell"})) return false;
  out = static_cast<Side>(i);
  return true;
}

struct Routes {
  // Map keys become std::string, and each value is a list of choices.
  std::map<std::string, std::vector<Side>> routes;
};
constexpr auto json_record(JsonType<Routes>) {
  return json_record_spec("Routes", json_required("routes", &Routes::routes));
}

TEST(Decode, MapsAndChoices) {
  auto ok = decode_json<Routes>(R"({"routes":{"b":["sell"],"a":["buy","sell"]}})");
  ASSERT_TRUE(ok) << ok.error().detail();
  EXPECT_EQ(ok->routes.size(), 2u);
  EXPECT_EQ(ok->routes["a"], (std::vector<Side>{Side::Buy, Side::Sell}));

  // Refusals inside a map give the path as routes.a[0]. A repeated map key is a Data fault here,
  // while "extra" reports it as Syntax. An error with two choices reads "`buy` or `sell`".
  const std::pair<const char*, const char*> refused[] = {
      {R"({"routes":{"a":[],"a":[]}})", "routes: duplicate key `a` at line 1 column 21"},
      {R"({"routes":{"a":["hold"]}})",
       "routes.a[0]: unknown variant `hold`, expected `buy` or `sell` at line 1 column 22"},
      {R"({"routes":[]})", "routes: invalid type: sequence, expected a map at line 1 column 10"},
  };
  for (const auto& [body, detail] : refused) {
    auto r = decode_json<Routes>(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().detail(), detail);
    EXPECT_EQ(r.error().kind, JsonErrorKind::Data);
  }
}

// decode_json_into sets only the members present in the text, so a value set earlier on an absent
// member survives.
TEST(Decode, IntoKeepsTheCallersDefaults) {
  Sketch s;
  s.small = 42;
  ASSERT_TRUE(decode_json_into(R"({"at_ms":9,"shapes":[]})", s));
  EXPECT_EQ(s.at_ms, 9);
  EXPECT_EQ(s.small, 42);
}

// A defaulted member: absent keeps the default, null is a value of the member's own type.
struct Toggles {
  // Defaults that differ from zero values, so keeping them is visible.
  bool on = true;
  std::optional<std::string> note = std::string("kept");
  std::uint32_t rungs = 3;
};
// Each member is defaulted: absent keeps its default, but a null must be a valid value of the
// member's own type.
constexpr auto json_record(JsonType<Toggles>) {
  return json_record_spec("Toggles", json_defaulted("on", &Toggles::on),
                          json_defaulted("note", &Toggles::note),
                          json_defaulted("rungs", &Toggles::rungs));
}

TEST(Decode, DefaultedMembersKeepTheDefaultWhenAbsentAndRefuseNullAsAWrongKind) {
  struct Case {
    std::string body;
    std::string detail;  // empty: decodes
    bool on;
    std::optional<std::string> note;
    std::uint32_t rungs;
  };
  // "{}" and "[]" keep every default. null is accepted only for the optional note, where it
  // empties it. In the array form a null at index 2 fails with path "[2]".
  const Case cases[] = {
      {"{}", "", true, "kept", 3},
      {"[]", "", true, "kept", 3},
      {R"({"on":false,"rungs":9})", "", false, "kept", 9},
      {R"({"note":null})", "", true, std::nullopt, 3},
      {R"([false,null])", "", false, std::nullopt, 3},
      {R"({"on":null})", "on: invalid type: null, expected a boolean at line 1 column 10", true, "", 0},
      {R"({"rungs":null})", "rungs: invalid type: null, expected u32 at line 1 column 13", true, "", 0},
      {R"([true,"x",null])", "[2]: invalid type: null, expected u32 at line 1 column 14", true, "", 0},
  };
  // Failing cases carry dummy field values that are never compared.
  for (const Case& c : cases) {
    auto d = decode_json<Toggles>(c.body);
    if (c.detail.empty()) {
      ASSERT_TRUE(d) << c.body << ": " << d.error().detail();
      EXPECT_EQ(d->on, c.on) << c.body;
      EXPECT_EQ(d->note, c.note) << c.body;
      EXPECT_EQ(d->rungs, c.rungs) << c.body;
    } else {
      ASSERT_FALSE(d) << c.body;
      EXPECT_EQ(d.error().detail(), c.detail) << c.body;
      EXPECT_EQ(d.error().kind, JsonErrorKind::Data) << c.body;
    }
  }
}

}  // namespace
}  // namespace qel
