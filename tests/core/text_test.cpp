#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fnv.h"
#include "core/http_status.h"

namespace qel {
namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

TEST(DebugQuote, EscapesOnlyWhatItMust) {
  const QuoteCase cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"it's", "\"it's\""},  // the single quote stays in the double-quoted form
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xc2\x85", "\"\\u{85}\""},             // C1 control
      {"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5", "\"caf\xc3\xa9 \xe2\x82\xac \xe6\x97\xa5\""},  // printable kept
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                              // emoji kept
      {"a\xc2\xa0" "b", "\"a\\u{a0}b\""},      // no-break space is not printable
      {"\xe2\x80\x8b", "\"\\u{200b}\""},       // zero-width space (format)
      {"\xe2\x80\xa8", "\"\\u{2028}\""},       // line separator
      {"\xee\x80\x80", "\"\\u{e000}\""},       // private use
      {"\xcd\xbf", "\"\xcd\xbf\""},           // U+037F, an assigned letter, kept
      {"e\xcc\x81", "\"e\\u{301}\""},          // a combining mark would merge with the quote
      {"\xef\xbf\xbe", "\"\\u{fffe}\""},       // noncharacter
      {"\xff" "a\xc3", "\"\\xffa\\xc3\""},     // bytes that are not UTF-8
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""}, // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
}

TEST(DebugQuote, SingleCharacterForm) {
  EXPECT_EQ(debug_quote_char(U'A'), "'A'");
  EXPECT_EQ(debug_quote_char(U'_'), "'_'");
  EXPECT_EQ(debug_quote_char(U'\''), "'\\''");
  EXPECT_EQ(debug_quote_char(U'"'), "'\"'");
  EXPECT_EQ(debug_quote_char(U'\\'), "'\\\\'");
  EXPECT_EQ(debug_quote_char(U'\n'), "'\\n'");
  EXPECT_EQ(debug_quote_char(U'\0'), "'\\0'");
  EXPECT_EQ(debug_quote_char(U' '), "' '");
  EXPECT_EQ(debug_quote_char(U'\u00e9'), "'\xc3\xa9'");
  EXPECT_EQ(debug_quote_char(0x7f), "'\\u{7f}'");
  EXPECT_EQ(debug_quote_char(0xD800), "'\\u{d800}'");
  EXPECT_EQ(debug_quote_char(0x110000), "'\\u{110000}'");
}

TEST(TrimWhiteSpace, FullWhiteSpaceSet) {
  // Every White_Space character, each on both sides.
  const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                            0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : white) {
    std::string ws;
    append_utf8(ws, w);
    std::string text = ws + ws + "a" + ws + "b" + ws;
    EXPECT_EQ(trim_white_space(text), "a" + ws + "b") << std::hex << static_cast<unsigned>(w);
    EXPECT_TRUE(is_white_space(w));
  }
  // Look-alikes that are not White_Space stay.
  const char32_t not_white[] = {0x1C, 0x1F, 0x180E, 0x200B, 0xFEFF, 0x2060};
  for (char32_t w : not_white) {
    std::string ws;
    append_utf8(ws, w);
    EXPECT_EQ(trim_white_space(ws + "x" + ws), ws + "x" + ws) << std::hex << static_cast<unsigned>(w);
    EXPECT_FALSE(is_white_space(w));
  }
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space(" \t "), "");
  // Invalid bytes are never trimmed, and the valid white space outside them is.
  EXPECT_EQ(trim_white_space(" \xa0 "), "\xa0");
  EXPECT_EQ(trim_white_space("\xc2"), "\xc2");
}

TEST(UpperCase, FullMappings) {
  const QuoteCase cases[] = {
      {"buy", "BUY"},
      {"stra\xc3\x9f" "e", "STRASSE"},                    // ß -> SS
      {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},         // été -> ÉTÉ
      {"\xef\xac\x81", "FI"},                             // ﬁ ligature -> FI
      {"\xc5\x89", "\xca\xbcN"},                          // ŉ -> ʼN
      {"\xce\x90", "\xce\x99\xcc\x88\xcc\x81"},           // ΐ -> three characters
      {"\xc7\x85", "\xc7\x84"},                           // title-case Dž -> DŽ
      {"\xcf\x82", "\xce\xa3"},                           // final sigma
      {"\xd1\x8f", "\xd0\xaf"},                           // я -> Я
      {"123 ABC _", "123 ABC _"},
      {"\xff" "a", "\xff" "A"},                           // invalid bytes copied
  };
  for (const auto& c : cases) EXPECT_EQ(to_upper_full(c.in), c.out) << c.in;
}

TEST(LowerCase, FullMappings) {
  const QuoteCase cases[] = {
      {"BUY Now", "buy now"},
      {"\xc4\xb0", "i\xcc\x87"},                         // İ -> i and a combining dot
      {"\xe2\x84\xaa", "k"},                             // Kelvin sign -> k
      {"\xe2\x84\xab", "\xc3\xa5"},                      // Angstrom sign -> å
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},         // ÉTÉ -> été
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x83"},  // no final-sigma rule
      {"\xc7\x85", "\xc7\x86"},                           // title-case Dž -> dž
      {"\xd0\xaf", "\xd1\x8f"},                           // Я -> я
      {"\xc3\x9f", "\xc3\x9f"},                           // ß has no upper form to undo
      {"\xff" "A", "\xff" "a"},                           // invalid bytes copied
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(CapitalizeFirst, OnlyTheFirstCharacter) {
  const QuoteCase cases[] = {
      {"", ""},
      {"buy", "Buy"},
      {"bUY now", "BUY now"},                       // the rest is not lower-cased
      {"\xc3\xa9lan", "\xc3\x89lan"},               // élan -> Élan
      {"\xc3\x9f" "a", "SSa"},
      {"1st", "1st"},
      {" lead", " lead"},                           // no trimming
      {"Already", "Already"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalize_first(c.in), c.out) << c.in;
}

TEST(Utf8, StrictValidity) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc0\xaf", false},                 // overlong '/'
      {"\xe0\x80\xaf", false},             // overlong
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xc3", false},                     // cut short
      {"a\x80", false},                    // lone continuation
      {"\xfe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.ok) << debug_quote(c.bytes);
}

TEST(Fnv1a64, KnownVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a64_update(fnv1a64("foo"), "bar"), fnv1a64("foobar"));
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL);
  // Bytes above 0x7F hash as unsigned.
  EXPECT_EQ(fnv1a64("\xff"), (0xcbf29ce484222325ULL ^ 0xffULL) * 0x100000001b3ULL);
}

TEST(HttpStatus, ReasonPhrases) {
  struct Case {
    int status;
    const char* line;
  } cases[] = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {410, "410 Gone"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_text(c.status), c.line);
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(999), "<unknown status code>");
}

}  // namespace
}  // namespace qel
