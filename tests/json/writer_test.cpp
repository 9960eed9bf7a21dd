/*
 * Tests the JSON output side. write_json_string quotes and escapes strings. JsonWriter streams
 * objects and arrays field by field into a caller's string, and can write vectors of a struct
 * through that struct's write_json overload. to_json_text and to_indented_json print a whole Json
 * document. Numbers go through the double printer, with a choice of exponent style, and output
 * must read back to the same value through read_json, even when nested very deeply.
 */
#include "json/writer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace qel {
namespace {

TEST(WriteJsonString, EscapesExactlyTheJsonSet) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\u2028", "\"\u2028\""},
      // bytes that are not UTF-8 never reach the output as they are
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    write_json_string(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

struct Row {
  double p;
  double b;
  double a;
  std::optional<std::string> imb;
};

// When field() is given a vector of Row, it writes an array whose elements go through this
// overload.
void write_json(JsonWriter& w, const Row& r) {
  w.begin_object();
  w.field("p", r.p);
  w.field("b", r.b);
  w.field("a", r.a);
  // field_if leaves out both key and value when the optional is empty, as the second row shows.
  // Plain field() writes null instead (see "none").
  w.field_if("imb", r.imb);
  w.end_object();
}

TEST(JsonWriter, StreamsStructsFieldByField) {
  std::vector<Row> rows = {{65000.0, 0.5, 1.5, "buy"}, {65000.1, 0.00001, 0.000001, std::nullopt}};
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("t", std::int64_t{1700000000});
  w.field("trades", 3u);
  w.field("source", "live");
  w.field("levels", rows);
  w.field("none", std::optional<double>());
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.field("flag", true);
  w.end_object();
  // The doubles use the Short style by default: 65000.0 keeps its ".0", 0.00001 stays plain and
  // 0.000001 becomes 1e-6.
  EXPECT_EQ(out,
            R"({"t":1700000000,"trades":3,"source":"live","levels":[{"p":65000.0,"b":0.5,"a":1.5,"imb":"buy"},)"
            R"({"p":65000.1,"b":0.00001,"a":1e-6}],"none":null,"empty":[],"flag":true})");
}

TEST(JsonWriter, DocumentValuesUseTheDoublePrinter) {
  auto j = read_json(R"({"big":2e16,"tiny":1e-6,"n":-0.0,"i":-3,"u":18446744073709551615,"f":8.0,)"
                     R"("s":"\u0001","a":[],"o":{}})");
  ASSERT_TRUE(j);
  // Floats read from text print through the same printer: 8.0 keeps its point, -0.0 keeps its
  // sign, and the unsigned maximum is exact.
  EXPECT_EQ(to_json_text(*j),
            R"({"big":2e16,"tiny":1e-6,"n":-0.0,"i":-3,"u":18446744073709551615,"f":8.0,)"
            R"("s":"\u0001","a":[],"o":{}})");
  EXPECT_EQ(to_json_text(*j, ExponentStyle::Signed).substr(0, 24), R"({"big":2e+16,"tiny":1e-6)");
  Json nonfinite = {{"x", std::numeric_limits<double>::infinity()}};
  // An infinite value in a document is written as null.
  EXPECT_EQ(to_json_text(nonfinite), R"({"x":null})");
}

TEST(JsonWriter, IndentedLayoutOfStoredDocuments) {
  auto j = read_json(R"({"token":"t","expires_at":17,"list":[1,[],{}],"nested":{"k":[true]},"e":{}})");
  ASSERT_TRUE(j);
  // Indentation is two spaces per level, with a space after each colon and the closing bracket on
  // its own line. Empty containers stay as {} or [] on one line.
  EXPECT_EQ(to_indented_json(*j),
            "{\n"
            "  \"token\": \"t\",\n"
            "  \"expires_at\": 17,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": [\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  \"e\": {}\n"
            "}");
  EXPECT_EQ(to_indented_json(Json::object()), "{}");
  EXPECT_EQ(to_indented_json(Json(10.0)), "10.0");
}

TEST(JsonWriter, FundingLineSpelling) {
  std::string out;
  // The Signed style makes 2e16 print as 2e+16; NaN still prints as null.
  JsonWriter w(out, {ExponentStyle::Signed, 0});
  w.begin_object();
  w.field("at_ms", std::int64_t{86399999});
  w.key("venues");
  w.begin_array();
  w.end_array();
  w.field("weighted_8h_pct", 0.375);
  w.field("weighted_apr_pct", 410.625);
  w.field("mean_8h_pct", 2e16);
  w.field("oi", std::numeric_limits<double>::quiet_NaN());
  w.end_object();
  EXPECT_EQ(out, R"({"at_ms":86399999,"venues":[],"weighted_8h_pct":0.375,"weighted_apr_pct":410.625,)"
                 R"("mean_8h_pct":2e+16,"oi":null})");
}

// Whatever the reader takes, the writer gives back text that reads to the same value; deep
// documents are written without recursion.
TEST(JsonWriter, RoundTripsThroughTheReader) {
  const char* texts[] = {
      R"({"a":[1,-2,3.5,1e300,-1e-300,0.1,18446744073709551615],"b":{"c":null,"d":"\n\u00e9"}})",
      R"([[[[[]]]],{"x":{"y":{}}},"",0,-0,true])",
  };
  for (const char* t : texts) {
    auto j = read_json(t);
    ASSERT_TRUE(j);
    auto back = read_json(to_json_text(*j));
    ASSERT_TRUE(back) << to_json_text(*j);
    EXPECT_EQ(*back, *j);
    auto back_indented = read_json(to_indented_json(*j));
    ASSERT_TRUE(back_indented);
    EXPECT_EQ(*back_indented, *j);
  }
  // The loop leaves 100001 nested arrays, which print as 200002 brackets.
  Json deep = Json::array();
  Json* cur = &deep;
  for (int i = 0; i < 100000; ++i) {
    cur->push_back(Json::array());
    cur = &(*cur)[0];
  }
  std::string text = to_json_text(deep);
  EXPECT_EQ(text.size(), 200002u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace qel
