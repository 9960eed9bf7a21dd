/*
 * Tests read_json, the strict reader that builds a Json document or returns an error giving a
 * message, a kind and a line and column. The tests cover which number kinds come out, how key
 * order and string escapes are handled, and the exact refusal texts. They also cover the nesting
 * bound, duplicate keys in large objects, and a mutation sweep checked against the reference
 * parser Json::parse. A final test covers the last_key_wins option, which accepts repeated keys.
 */
#include "json/reader.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qel {
namespace {

// Integers with no fraction or exponent are unsigned if non-negative and signed if negative. "-0"
// stays unsigned. Integers beyond both ranges fall back to float. An exponent that underflows,
// such as 1e-400, reads as 0.0, while an overflowing one is refused (see the refusal table).
TEST(ReadJson, KeepsNumberKindsApart) {
  struct Case {
    const char* text;
    Json::value_t type;
  };
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-0", Json::value_t::number_unsigned},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"1E+2", Json::value_t::number_float},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1e-400", Json::value_t::number_float},
  };
  for (const Case& c : cases) {
    auto j = read_json(c.text);
    // The result converts to false on refusal and then carries error(). Streaming the text keeps
    // the failing case visible.
    ASSERT_TRUE(j) << c.text << ": " << j.error().text();
    EXPECT_EQ(j->type(), c.type) << c.text;
  }
  EXPECT_EQ(read_json("18446744073709551616")->get<double>(), 18446744073709551616.0);
  EXPECT_EQ(read_json("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ(read_json("1e-400")->get<double>(), 0.0);
  // Subnormal values are read exactly, not flushed to zero.
  EXPECT_EQ(read_json("2.5e-320")->get<double>(), 2.5e-320);
}

TEST(ReadJson, KeepsKeyOrderAndDecodesStrings) {
  auto j = read_json(" {\"z\": 1, \"a\": [true, false, null], \"m\": \"\\u00e9\\ud83d\\ude00\\n\\/\" } ");
  ASSERT_TRUE(j) << j.error().text();
  std::vector<std::string> keys;
  // The keys come out in text order, not sorted, so the reader keeps insertion order.
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ((*j)["m"], "\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ((*j)["a"], Json::parse("[true,false,null]"));
  auto nul = read_json(R"("a\u0000b")");
  ASSERT_TRUE(nul);
  // An escaped NUL stays in the string, so the size is 3 rather than being cut at the NUL.
  EXPECT_EQ(nul->get<std::string>(), std::string("a\0b", 3));
}

// What is refused, with the message and where reading stopped (bytes read on the line).
TEST(ReadJson, RefusalsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column counts bytes read on the current line when reading stopped. For example, "   "
  // fails at column 3 after three spaces, and "" at column 0. For "{\"a\":1,\"a\":2}" the
  // duplicate is reported at column 10, just after the closing quote of the second key.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1,\"a\":2}", "duplicate key `a` at line 1 column 10"},
      {"{\"a\":{\"b\":1,\"b\":1}}", "duplicate key `b` at line 1 column 15"},
      {"[1,2]x", "trailing characters at line 1 column 6"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[x]", "expected value at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"[NaN]", "expected value at line 1 column 2"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // > U+10FFFF
      {"\"ab\xE2\x82\"", "invalid unicode code point at line 1 column 4"},        // cut short
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},                   // byte-order mark
      {"{\n  \"a\": 1,\n  \"b\": x\n}", "expected value at line 3 column 8"},
      {"[\r\n1\r\n2]", "expected `,` or `]` at line 3 column 1"},
  };
  for (const Case& c : cases) {
    auto j = read_json(c.text);
    ASSERT_FALSE(j) << c.text;
    EXPECT_EQ(j.error().text(), c.error) << c.text;
    // Every refusal in this table is of the Syntax kind.
    EXPECT_EQ(j.error().kind, JsonErrorKind::Syntax) << c.text;
  }
}

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "") {
  // Builds depth openers, then inner, then the same number of closers.
  return std::string(depth, open) + inner + std::string(depth, close);
}

TEST(ReadJson, NestingIsBoundedWithoutRecursion) {
  // Exactly kJsonMaxDepth levels are accepted.
  EXPECT_TRUE(read_json(nested(kJsonMaxDepth, '[', ']')));
  auto too_deep = read_json(nested(kJsonMaxDepth + 1, '[', ']'));
  ASSERT_FALSE(too_deep);
  // The column 129 puts the refusal at the bracket that opens the level past the limit.
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 129");

  std::string objects;
  for (std::size_t i = 0; i < kJsonMaxDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kJsonMaxDepth, '}');
  EXPECT_TRUE(read_json(objects));
  // Arrays and objects share one depth count, so one more enclosing array goes over the limit.
  EXPECT_FALSE(read_json("[" + objects + "]"));

  // A hostile depth is refused at the limit, not by exhausting the stack.
  auto hostile = read_json(nested(1000000, '[', ']'));
  // A million openers must fail with the same message, showing that the limit is checked before
  // depth can pile up.
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error().message, "recursion limit exceeded");
}

// With 20000 members, a repeat of the last key and a repeat of an early key must both be refused,
// so the duplicate check covers every earlier key.
TEST(ReadJson, LargeObjectWithRepeatedKeyLateIsRefused) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  std::string ok = text + "\"last\":0}";
  auto j = read_json(ok);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 20001u);
  // The first key stays first in a large object too.
  EXPECT_EQ(j->begin().key(), "k0");
  EXPECT_FALSE(read_json(text + "\"k19999\":0}"));
  EXPECT_FALSE(read_json(text + "\"k3\":0}"));
}

// The reader and nlohmann's parser agree on every text both define the same way: well-formed
// JSON without repeated keys, byte-order marks or deep nesting gives the same value, anything
// else is refused by both (a raw NUL, which the reference takes as the end, is refused).
TEST(ReadJson, AgreesWithReferenceParserOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"a":[1,-2,3.5,1e3,-0.0,18446744073709551616],"b":{"c":null,"d":true,"e":false}})",
      R"(["\u00e9\ud83d\ude00\\\/\b\f\n\r\t\"", "h\u00e9llo", "\u0000"])",
      R"({"x":{"y":{"z":[[],{},[{}]]}},"w":"  spaced  "})",
      "[0,1E-2,2e+2,12345678901234567890,-9223372036854775808]",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
  };
  // Edit bytes include grammar characters, whitespace that JSON allows and whitespace it does not,
  // bytes that are not valid UTF-8 on their own, and a NUL appended separately because the literal
  // cannot hold it.
  const std::string alphabet =
      std::string("{}[],:\"\\0123456789.eE+-truefalsnl \n\t\r\f\v/bu\x80\xC3\xA9\xED\xFF") + '\0';
  std::mt19937 rng(7);
  int compared = 0;
  for (int k = 0; k < 20000; ++k) {
    std::string text = seeds[k % seeds.size()];
    // Each text gets one to three random erase, insert or replace edits.
    int edits = 1 + static_cast<int>(rng() % 3);
    // The emptiness check keeps rng() % text.size() from dividing by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(text.begin() + at, alphabet[rng() % alphabet.size()]); break;
        default: text[at] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    auto ours = read_json(text);
    if (text.find('\0') != std::string::npos) {
      // A raw NUL is never JSON; the reference parser takes it as the end of the text.
      ASSERT_FALSE(ours) << text;
      continue;
    }
    bool reference_ok = true;
    Json reference;
    try {
      reference = Json::parse(text);
    } catch (const Json::exception&) {
      reference_ok = false;
    }
    // rfind with position 0 tests for the prefix. The reference accepts repeated keys and this
    // reader refuses them, so such texts are not compared.
    if (reference_ok && !ours && ours.error().message.rfind("duplicate key", 0) == 0) continue;
    ASSERT_EQ(static_cast<bool>(ours), reference_ok)
        << text << " -> " << (ours ? std::string("accepted") : ours.error().text());
    if (reference_ok) {
      // Accepted texts must read to equal documents, not just both parse.
      ASSERT_EQ(*ours, reference) << text;
      ++compared;
    }
  }
  // Ensures enough mutated texts survive to make the value comparison mean something.
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

TEST(JsonReaderLastKeyWins, RepeatedKeysKeepTheirFirstPlaceAndLastValue) {
  // With last_key_wins, a repeated key keeps the position of its first appearance and takes its
  // last value. Different value types are allowed, as "a" shows going from a number to an object.
  const JsonReadOptions last{.last_key_wins = true};
  auto j = read_json(R"({"a":1,"b":{"x":[1]},"a":{"deep":true},"b":2})", last);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"a":{"deep":true},"b":2})");
  // Many members (the hashed check) behave the same.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"last\"}";
  auto big = read_json(text, last);
  ASSERT_TRUE(big);
  EXPECT_EQ((*big)["k3"], "last");
  // The repeat of k3 replaces the earlier value, so the count stays at 40 rather than 41.
  EXPECT_EQ(big->size(), 40u);
  EXPECT_FALSE(read_json(R"({"a":1,"a":2})"));  // the default still refuses
  // The option only relaxes repeated keys; other syntax errors are still refused.
  EXPECT_FALSE(read_json(R"({"a":1,"a":})", last));
}

}  // namespace
}  // namespace qel
