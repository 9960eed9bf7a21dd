/*
 * Tests read_json_spans, which reads a top-level object into members with their key, value span
 * and kind. It also finds the member named by its second argument and lists that array's elements
 * with their spans and an integer "t" time. The first two tests require its verdict and error text
 * to match read_json on rule-edge and randomly damaged texts. The overload with a part count, a
 * job runner and a minimum part size reads the array in parts. expect_same_in_parts runs those
 * jobs in reverse and requires the one-pass result. Further tests cover member spans, element
 * times, and the string and compact-copy helpers.
 */
#include "json/span_reader.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"

namespace qel {
namespace {

// Here the openers and closers are strings, so each level can be a whole prefix such as {"a":.
std::string nested(std::size_t levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += open;
  out += inner;
  for (std::size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// Writes n members k0 to k(n-1), then `last` as the final member before the closing brace. A
// `last` that repeats an earlier key makes a duplicate.
std::string many_keys(std::size_t n, std::string_view last) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  return out + std::string(last) + "}";
}

// Texts on both sides of every rule of the strict reader, placed at the top level, inside a
// "bars" element and inside another member.
std::vector<std::string> rule_texts() {
  std::vector<std::string> values = {
      R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", R"({"a":1,"b":{"c":1,"c":2}})", R"({"b":{"c":1},"c":2})",
      many_keys(40, R"("k3":0)"), many_keys(40, R"("k40":0)"), many_keys(15, R"("k14":0)"), many_keys(15, R"("k\u0031":0)"),
      nested(127, "[", "1", "]"), nested(128, "[", "1", "]"), nested(127, R"({"a":)", "1", "}"),
      nested(128, R"({"a":)", "1", "}"), "\"\xff\"", "\"\xc3\x28\"", "\"\xed\xa0\x80\"", "\"\xf0\x9f\x98\x80\"",
      R"("\ud83d\ude00")", R"("\ud800")", R"("\udc00x")", "\"a\x01\"", R"("\q")", "1e400", "-1e400", "1e-400",
      "1E308", "1.8e308", std::string(400, '9'), std::string(308, '9'), std::string(309, '9') + ".5",
      "0." + std::string(400, '1'), "01", "-", "1.", ".5", "1e", "[1,]", R"({"a":1,})", "[1 2]", "nul", "tru",
      "null", "true", "false", "\"\"", "[]", "{}", R"({"":1})", "[1]x", "",
  };
  std::vector<std::string> out;
  // Each value goes in six places: alone, padded with spaces, followed by stray text, inside a
  // "bars" element, as a "bars" element and member "x" at once, and inside "x" next to an empty
  // "bars".
  for (const auto& v : values) {
    out.push_back(v);
    out.push_back(" " + v + " ");
    out.push_back(v + " x");
    out.push_back(R"({"source":"live","bars":[{"t":1,"v":)" + v + "}]}");
    out.push_back(R"({"bars":[)" + v + R"(],"x":)" + v + "}");
    out.push_back(R"({"x":[)" + v + R"(],"bars":[]})");
  }
  return out;
}

// `base` with one to three bytes removed, added or replaced by bytes that matter to the grammar.
std::string damaged(const std::string& base, std::mt19937_64& rng) {
  // The edit bytes are mostly grammar characters, plus bytes that break UTF-8.
  static const std::string alphabet = "{}[]\":,.-+eE0123456789tfnul \\\xff\xc3";
  std::string text = base;
  const int edits = 1 + static_cast<int>(rng() % 3);
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text.erase(at, 1); break;
      case 1: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      default: text[at] = alphabet[rng() % alphabet.size()]; break;
    }
  }
  return text;
}

TEST(JsonSpans, AcceptsAndRefusesWhatTheStrictReaderDoes) {
  for (const auto& text : rule_texts()) {
    auto tree = read_json(text);
    auto spans = read_json_spans(text, "bars");
    // Only the verdict is compared here. Many of these texts have no "bars" member at all.
    EXPECT_EQ(spans.has_value(), tree.has_value()) << text.substr(0, 200);
  }
}

TEST(JsonSpans, AgreesWithTheStrictReaderOnDamagedTexts) {
  const std::string base =
      R"({"instrument":{"venue":"binance-usdm","s":"BTC\u00e9"},"source":"live","bars":[{"t":60,"o":1.5,)"
      R"("levels":[{"p":65000.5,"b":1,"a":2e-3}]},{"t":-120,"k":"a\"b\\"},7,[1,{"x":null}],{"t":true}],"n":-0})";
  ASSERT_TRUE(read_json(base));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = damaged(base, rng);
    auto tree = read_json(text);
    auto spans = read_json_spans(text, "bars");
    ASSERT_EQ(spans.has_value(), tree.has_value()) << text;
    if (!tree) {
      // On refusal the span reader must give the same message and position as the strict reader.
      EXPECT_EQ(spans.error().text(), tree.error().text()) << text;
    }
  }
}

// Reading in parts: the jobs run here one after another, last first, so that no part can lean
// on another having run before it.
void run_last_first(std::vector<std::function<void()>>& jobs) {
  // Reverse order means a job that needed an earlier part's results to be ready would see them
  // missing.
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) (*it)();
}

// The reading in parts gives what one pass gives: the same verdict and fault, the same members
// and elements with their spans and times.
void expect_same_in_parts(const std::string& text, std::size_t parts, std::size_t min_part_bytes) {
  auto one = read_json_spans(text, "bars");
  // Arguments after the member name: the number of parts, the runner that executes the jobs, and
  // the smallest part in bytes.
  auto split = read_json_spans(text, "bars", parts, run_last_first, min_part_bytes);
  ASSERT_EQ(split.has_value(), one.has_value()) << text.substr(0, 300);
  if (!one) {
    EXPECT_EQ(split.error().text(), one.error().text()) << text.substr(0, 300);
    return;
  }
  ASSERT_EQ(split->members.size(), one->members.size());
  for (std::size_t i = 0; i < one->members.size(); ++i) {
    EXPECT_EQ(split->members[i].key, one->members[i].key);
    EXPECT_EQ(split->members[i].value.begin, one->members[i].value.begin);
    EXPECT_EQ(split->members[i].value.size, one->members[i].value.size);
  }
  EXPECT_EQ(split->element_member, one->element_member);
  ASSERT_EQ(split->elements.size(), one->elements.size()) << text.substr(0, 300);
  for (std::size_t i = 0; i < one->elements.size(); ++i) {
    EXPECT_EQ(split->elements[i].text.begin, one->elements[i].text.begin);
    EXPECT_EQ(split->elements[i].text.size, one->elements[i].text.size);
    // Times are compared through time(), so each part must read its elements' "t" itself.
    EXPECT_EQ(split->elements[i].time(), one->elements[i].time());
  }
}

std::string bars_of(int n, const std::string& extra) {
  std::string out;
  // Element i has t = i * 60. The extra text is placed inside each element, and there is a comma
  // before every element but the first.
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::string(R"({"t":)") + std::to_string(i * 60) + extra + "}";
  return out;
}

TEST(JsonSpans, ReadingInPartsGivesTheOnePassAnswer) {
  const std::string rows = bars_of(40, R"(,"o":1.5,"levels":[{"p":1,"b":2},{"p":2,"b":3}])");
  // Texts where a cut can fall where it must not: the marker inside elements at a deeper level
  // (a cut there is not between two elements of the array), after the array, in escaped strings,
  // and arrays that end, repeat keys or break inside a part.
  const std::vector<std::string> texts = {
      R"({"source":"history","bars":[)" + rows + R"(],"n":1})",
      R"({"bars":[)" + rows + "]}",
      R"({"bars":[)" + bars_of(30, R"(,"x":[{"t":1},{"t":2},{"t":3}])") + "]}",
      R"({"bars":[)" + bars_of(30, R"(,"x":[[{"t":1}],{"t":2,"y":[{"t":3}]}])") + "]}",
      R"({"bars":[)" + rows + R"(],"after":[{"t":1},{"t":2},{"t":3},{"t":4},{"t":5},{"t":6}]})",
      R"({"bars":[)" + bars_of(30, R"(,"s":",{\"t\":1}")") + "]}",
      R"({"bars":[)" + bars_of(30, "") + R"(],"bars":[{"t":1},{"t":2}]})",
      R"({"n":1,"bars":[)" + rows + R"(],"n":2})",
      R"({"bars":[)" + rows + R"(]],"x":1})",
      R"({"bars":[)" + rows + R"(,{"t":1,"t":2},)" + rows + "]}",
      R"({"bars":[)" + rows + ",{\"t\":\"\xff\"}," + rows + "]}",
      R"({"bars":[)" + rows + R"(,{"t":1e999},)" + rows + "]}",
      R"({"bars":[)" + rows + "," + nested(126, "[", "1", "]") + "," + rows + "]}",
      R"({"bars":[)" + rows + "," + nested(127, "[", "1", "]") + "," + rows + "]}",
      R"({"bars":[)" + rows + R"(,{"t":1},,)" + rows + "]}",
      R"({"bars":[)" + rows + R"(,{"t":1} , {"t":2},)" + rows + "]}",
      R"({"bars":[)" + rows,
      R"({"bars":[)" + rows + "]} x",
      R"({"bars":[)" + rows + "],\"x\":[" + rows + "]}",
      R"([)" + rows + "]",
      R"({"bars":[]})",
      R"({"bars":{"t":1},"x":[)" + rows + "]}",
  };
  for (const auto& text : texts) {
    // Every text is tried at several part counts and minimum sizes, so the cuts fall in many
    // different places.
    for (std::size_t parts : {2, 3, 7, 64}) {
      for (std::size_t min_part : {1, 40, 400}) expect_same_in_parts(text, parts, min_part);
    }
  }
  // The rule texts are split as well, so each strict-reader refusal must also come out the same
  // when read in parts.
  for (const auto& text : rule_texts()) expect_same_in_parts(text, 3, 1);

  // A long text is read in parts at all (the cuts are used, not only tried).
  const std::string text = R"({"bars":[)" + rows + "]}";
  std::size_t jobs_run = 0;
  auto counting = [&](std::vector<std::function<void()>>& jobs) {
    jobs_run += jobs.size();
    run_last_first(jobs);
  };
  // Four parts with a 100-byte minimum on this text must hand the runner exactly four jobs.
  ASSERT_TRUE(read_json_spans(text, "bars", 4, counting, 100));
  EXPECT_EQ(jobs_run, 4u);
}

TEST(JsonSpans, ReadingInPartsAgreesOnDamagedTexts) {
  const std::string base = R"({"instrument":{"venue":"v"},"source":"history","bars":[)" +
                           bars_of(12, R"(,"k":"a\"b","levels":[{"p":1.5,"b":2e-3},[{"t":4}]])") + R"(],"n":-0})";
  ASSERT_TRUE(read_json(base));
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = damaged(base, rng);
    // Random part counts of 2 to 7 and minimum sizes of 1 to 200 bytes.
    expect_same_in_parts(text, 2 + rng() % 6, 1 + rng() % 200);
  }
}

TEST(JsonSpans, MembersInOrderWithTheirSpansAndKinds) {
  const std::string text = " {\"n\" : null, \"b\":true ,\"x\":-1.5e3,\"s\":\"a\\\"\",\"\\u0062ars\": [ {\"t\":1} ],"
                           "\"o\":{\"bars\":[]},\"a\":[2]} ";
  auto spans = read_json_spans(text, "bars");
  ASSERT_TRUE(spans) << spans.error().text();
  EXPECT_EQ(spans->kind, JsonKind::Object);
  struct Want {
    std::string key, value;
    JsonKind kind;
  } want[] = {{"n", "null", JsonKind::Null},        {"b", "true", JsonKind::Boolean},
              {"x", "-1.5e3", JsonKind::Number},    {"s", R"("a\"")", JsonKind::String},
              {"bars", R"([ {"t":1} ])", JsonKind::Array}, {"o", R"({"bars":[]})", JsonKind::Object},
              {"a", "[2]", JsonKind::Array}};
  ASSERT_EQ(spans->members.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(spans->members[i].key, want[i].key);
    // Value spans cover the value alone, without the surrounding whitespace or comma.
    EXPECT_EQ(spans->members[i].value.in(text), want[i].value) << want[i].key;
    EXPECT_EQ(spans->members[i].kind, want[i].kind) << want[i].key;
  }
  EXPECT_EQ(spans->element_member, 4u);
  ASSERT_EQ(spans->elements.size(), 1u);
  EXPECT_EQ(spans->elements[0].text.in(text), R"({"t":1})");
  // member() returns a pointer into members, not a copy.
  EXPECT_EQ(spans->member("o"), &spans->members[5]);

  // A top level that is not an object, a string "bars" value or an object "bars" value all leave
  // element_member at npos with no elements.
  for (const char* other : {"[1,2]", "\"bars\"", "7", R"({"bars":{"t":1}})"}) {
    auto s = read_json_spans(other, "bars");
    ASSERT_TRUE(s) << other;
    EXPECT_EQ(s->element_member, JsonSpans::npos) << other;
    EXPECT_TRUE(s->elements.empty()) << other;
  }
}

// time() only reads a "t" member of the element object itself, whose value is an integer with no
// fraction or exponent that fits in int64. Nested "t" members are skipped, an escaped key is
// matched after decoding, and "-0" gives 0.
TEST(JsonSpans, ElementTimeIsAnIntegerTInTheSigned64BitRange) {
  struct Case {
    std::string element;
    std::optional<std::int64_t> t;
  } cases[] = {
      {R"({"t":5})", 5},
      {R"({"a":[{"t":1}],"t":-5})", -5},
      {R"({"t":9223372036854775807})", INT64_MAX},
      {R"({"t":-9223372036854775808})", INT64_MIN},
      {R"({"t":-0})", 0},
      {R"({"\u0074":42})", 42},
      {R"({"t":9223372036854775808})", std::nullopt},
      {R"({"t":18446744073709551615})", std::nullopt},
      {R"({"t":1.0})", std::nullopt},
      {R"({"t":1e2})", std::nullopt},
      {R"({"t":"5"})", std::nullopt},
      {R"({"t":null})", std::nullopt},
      {R"({"x":{"t":5}})", std::nullopt},
      {R"({"tt":5})", std::nullopt},
      {"{}", std::nullopt},
      {"5", std::nullopt},
      {"[5]", std::nullopt},
      {R"("t")", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"bars":[)" + c.element + "]}";
    auto spans = read_json_spans(text, "bars");
    ASSERT_TRUE(spans) << c.element;
    ASSERT_EQ(spans->elements.size(), 1u);
    EXPECT_EQ(spans->elements[0].time(), c.t) << c.element;
    // The element span covers exactly the element text, whatever its time.
    EXPECT_EQ(spans->elements[0].text.in(text), c.element);
  }
}

TEST(JsonSpans, StringValues) {
  // json_string_equals takes a quoted JSON string and compares its decoded content, so escapes
  // match and case and spaces matter. json_string_value decodes it, or returns nullopt for a
  // non-string.
  EXPECT_TRUE(json_string_equals(R"("live")", "live"));
  EXPECT_TRUE(json_string_equals(R"("\u006cive")", "live"));
  EXPECT_FALSE(json_string_equals(R"("Live")", "live"));
  EXPECT_FALSE(json_string_equals(R"("live ")", "live"));
  EXPECT_EQ(json_string_value(R"("a\nb\u00e9")"), std::optional<std::string>("a\nb\xc3\xa9"));
  EXPECT_EQ(json_string_value("7"), std::nullopt);
}

// append_compact_json appends to out. Inside strings, quotes and runs of backslashes must be
// tracked to find where each string really ends: "\\\" ]" holds a backslash, a quote, a space and
// a bracket, and its space must survive.
TEST(JsonSpans, CompactCopyDropsOnlyWhiteSpaceOutsideStrings) {
  struct Case {
    std::string text, compact;
  } cases[] = {
      {" { \"a b\" :\t[ 1 ,\r\n 2 ] } ", R"({"a b":[1,2]})"},
      {R"(["x \" y" , "z\\" , " "])", R"(["x \" y","z\\"," "])"},
      {R"(["\\\" ]" ,1])", R"(["\\\" ]",1])"},
      {R"({"k":"\\\\"  ,  "m" : "  "})", R"({"k":"\\\\","m":"  "})"},
      {"1", "1"},
      {R"({"a":[]})", R"({"a":[]})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(read_json(c.text)) << c.text;
    std::string out = "prefix";
    append_compact_json(out, c.text);
    EXPECT_EQ(out, "prefix" + c.compact) << c.text;
    // The compact copy must read to the same document as the original.
    EXPECT_EQ(read_json(c.compact).value(), read_json(c.text).value());
  }
}

}  // namespace
}  // namespace qel
