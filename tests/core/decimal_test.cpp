/*
 * Tests for fixed-point decimals stored as an int64 count of 1e-9 units. parse_decimal_1e9 trims
 * white space and accepts an optional sign, digits and at most one dot with up to nine fractional
 * digits. Anything else gets one of four error kinds, and the error keeps the untrimmed input for
 * its message. A literal reference parser checks it on random texts. format_decimal prints the
 * shortest exact form, format_decimal_wide prints 128-bit counts with nine fixed digits, and
 * printing then parsing gives back the same value.
 */
#include "core/decimal.h"
#include "core/decimal_fmt.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace qel {
namespace {

// One whole unit in 1e-9 steps, so "42" parses to 42 * kOne.
constexpr std::int64_t kOne = 1'000'000'000;

struct ParseOk {
  std::string text;
  std::int64_t units;
};

TEST(ParseDecimal, AcceptsPlainTexts) {
  // Int64 max splits into 9223372036 whole units and .854775807. The accepted range is symmetric,
  // so the most negative text accepted is -max.
  const ParseOk cases[] = {
      {"42", 42 * kOne},
      {"  42  ", 42 * kOne},
      {"\t42\r\n", 42 * kOne},
      {"\u00a042\u3000", 42 * kOne},          // non-ASCII white space is trimmed too
      {"\u2028\u200a7\u0085", 7 * kOne},
      {"+.5", 500'000'000},
      {"-0", 0},
      {"-0.0", 0},
      {"5.", 5 * kOne},
      {".5", 500'000'000},
      {"007.100", 7'100'000'000},
      {"1.123456789", 1'123'456'789},
      {"-0.000000001", -1},
      {"0.000000001", 1},
      {"1.000000000", kOne},
      {"9223372036.854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036.854775807", -std::numeric_limits<std::int64_t>::max()},
      {"00000000000000000000001", kOne},      // leading zeros never overflow
      {"0000000000000000000000009223372036", 9'223'372'036 * kOne},
      {"65000.5", 65'000'500'000'000},
      {"000000000000000000000", 0},           // a long run of zeros, nothing after it
      {"-000000000000000000000.000000001", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_decimal_1e9(c.text);
    ASSERT_TRUE(r) << c.text << ": " << decimal_error_text(r.error());
    EXPECT_EQ(r->units, c.units) << c.text;
  }
}

// digits holds the number of fractional digits for TooPrecise and is 0 for every other kind.
struct ParseErr {
  std::string text;
  DecimalErrorKind kind;
  std::uint32_t digits;
  std::string message;
};

TEST(ParseDecimal, RefusesWithKindAndMessage) {
  const ParseErr cases[] = {
      {"", DecimalErrorKind::Empty, 0, "empty decimal string"},
      {"   ", DecimalErrorKind::Empty, 0, "empty decimal string"},
      {"\u3000\t", DecimalErrorKind::Empty, 0, "empty decimal string"},
      {"-", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"-\""},
      {".", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \".\""},
      {"+.", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"+.\""},
      {"--1", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"--1\""},
      {"+-1", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"+-1\""},
      {"1.2.3", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"1.2.3\""},
      {"1e3", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"1e3\""},
      {"1_000", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"1_000\""},
      {"0x10", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"0x10\""},
      {" 1 2 ", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \" 1 2 \""},
      {"1,5", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"1,5\""},
      {"\u0661", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"\u0661\""},  // Arabic-Indic one
      {"nan", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"nan\""},
      {"1\x1f", DecimalErrorKind::NotPlain, 0, "not a plain decimal number: \"1\\u{1f}\""},
      {"1.1234567891", DecimalErrorKind::TooPrecise, 10,
       "\"1.1234567891\" has 10 fractional digits, more than the 9 that can be represented exactly"},
      {" 1.0000000000", DecimalErrorKind::TooPrecise, 10,
       "\" 1.0000000000\" has 10 fractional digits, more than the 9 that can be represented exactly"},
      // The fraction check precedes the range check.
      {"99999999999999999999.9999999999", DecimalErrorKind::TooPrecise, 10,
       "\"99999999999999999999.9999999999\" has 10 fractional digits, more than the 9 that can be "
       "represented exactly"},
      {"99999999999", DecimalErrorKind::OutOfRange, 0, "\"99999999999\" is out of range at 1e-9 scale"},
      {"9223372036.854775808", DecimalErrorKind::OutOfRange, 0,
       "\"9223372036.854775808\" is out of range at 1e-9 scale"},
      {"-9223372036.854775808", DecimalErrorKind::OutOfRange, 0,
       "\"-9223372036.854775808\" is out of range at 1e-9 scale"},
      {"9223372037", DecimalErrorKind::OutOfRange, 0, "\"9223372037\" is out of range at 1e-9 scale"},
      {"99999999999999999999999999", DecimalErrorKind::OutOfRange, 0,
       "\"99999999999999999999999999\" is out of range at 1e-9 scale"},
      // A digit overflow does not hide a later shape error.
      {"99999999999999999999999999x", DecimalErrorKind::NotPlain, 0,
       "not a plain decimal number: \"99999999999999999999999999x\""},
  };
  for (const auto& c : cases) {
    auto r = parse_decimal_1e9(c.text);
    ASSERT_FALSE(r) << c.text << " parsed as " << r->units;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().digits, c.digits) << c.text;
    EXPECT_EQ(decimal_error_text(r.error()), c.message) << c.text;
    // Empty errors are left out of the input check; only the other kinds must keep the text
    // unchanged.
    if (c.kind != DecimalErrorKind::Empty) {
      EXPECT_EQ(r.error().input, c.text) << "input kept untrimmed";
    }
  }
}

// Counting does not stop after the ninth digit, so 1000 zeros report 1000, and even an all-zero
// fraction is refused.
TEST(ParseDecimal, TooPreciseCountsEveryDigit) {
  const std::string text = "0." + std::string(1000, '0');
  auto r = parse_decimal_1e9(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DecimalErrorKind::TooPrecise);
  EXPECT_EQ(r.error().digits, 1000u);
}

// Every text except "\xc2\xa0" must be refused as NotPlain without crashing; that one is trimmed
// away as white space and leaves nothing.
TEST(ParseDecimal, InvalidUtf8IsNotPlainNotACrash) {
  for (std::string text : {std::string("\xff"), std::string("1\xc3"), std::string("\xe2\x80"), std::string("\xc2\xa0")}) {
    auto r = parse_decimal_1e9(text);
    ASSERT_FALSE(r);
    if (text == "\xc2\xa0") {
      EXPECT_EQ(r.error().kind, DecimalErrorKind::Empty);  // a lone no-break space
    } else {
      EXPECT_EQ(r.error().kind, DecimalErrorKind::NotPlain);
    }
  }
}

// The steps of the parsing rules taken literally, one check at a time, in 128-bit arithmetic.
DecimalErrorKind reference_kind(std::string_view s, std::int64_t& units) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Only space and tab are trimmed here, so the random alphabet below uses no other white space.
  if (s.empty()) return DecimalErrorKind::Empty;
  bool neg = false;
  if (s.front() == '-' || s.front() == '+') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only the first dot splits the text; a second dot lands in frac and fails the digit check.
  auto dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // A lone sign or dot leaves both sides empty, which is a shape error, not Empty.
  if (whole.empty() && frac.empty()) return DecimalErrorKind::NotPlain;
  for (char c : whole) {
    if (c < '0' || c > '9') return DecimalErrorKind::NotPlain;
  }
  for (char c : frac) {
    if (c < '0' || c > '9') return DecimalErrorKind::NotPlain;
  }
  // The precision check comes before the range check, matching the parser's order.
  if (frac.size() > 9) return DecimalErrorKind::TooPrecise;
  __int128 v = 0;
  for (char c : whole) {
    v = v * 10 + (c - '0');
    // The 128-bit sum catches the overflow before it could wrap. The whole part alone must fit in
    // int64 before scaling by 1e9, which then cannot overflow 128 bits.
    if (v > std::numeric_limits<std::int64_t>::max()) return DecimalErrorKind::OutOfRange;
  }
  v *= kOne;
  // w is the place value of each fractional digit in 1e-9 units, from 1e8 for tenths down to 1 for
  // the ninth digit: ".5" gives 5 * 1e8 = 500'000'000.
  __int128 w = 100'000'000;
  for (char c : frac) {
    v += (c - '0') * w;
    w /= 10;
  }
  // The limit is checked before the sign is applied, so the range is symmetric around zero.
  if (v > std::numeric_limits<std::int64_t>::max()) return DecimalErrorKind::OutOfRange;
  units = static_cast<std::int64_t>(neg ? -v : v);
  // A value outside the kinds the test compares stands for success, with the result in units.
  return static_cast<DecimalErrorKind>(255);  // parsed
}

TEST(ParseDecimal, AgreesWithTheRulesOnRandomTexts) {
  std::mt19937 rng(99);
  // Repeated '0', '9' and '.' make long digit runs, overflows and multi-dot texts more likely,
  // while 'e' and the signs exercise shape errors.
  const char alphabet[] = "0000000123456789999..+- \te";
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    // Lengths 0 to 25, long enough to exceed both ten whole digits and nine fractional digits.
    const int len = static_cast<int>(rng() % 26);
    for (int k = 0; k < len; ++k) text.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
    std::int64_t want = 0;
    DecimalErrorKind kind = reference_kind(text, want);
    auto got = parse_decimal_1e9(text);
    if (kind == static_cast<DecimalErrorKind>(255)) {
      ASSERT_TRUE(got) << debug_quote(text) << ": " << decimal_error_text(got.error());
      ASSERT_EQ(got->units, want) << debug_quote(text);
    } else {
      ASSERT_FALSE(got) << debug_quote(text);
      ASSERT_EQ(got.error().kind, kind) << debug_quote(text);
    }
  }
}

struct FormatCase {
  std::int64_t units;
  std::string text;
};

// Trailing fractional zeros are dropped, a zero fraction drops the dot, and negatives keep their
// sign even below one unit.
TEST(FormatDecimal, CanonicalShortForm) {
  const FormatCase cases[] = {
      {0, "0"},
      {100 * kOne, "100"},
      {1'500'000'000, "1.5"},
      {1, "0.000000001"},
      {-1, "-0.000000001"},
      {-500'000'000, "-0.5"},
      {1'123'456'789, "1.123456789"},
      {10 * kOne + 10, "10.00000001"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036.854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_decimal(Decimal{c.units}), c.text) << c.units;
}

// The fmt formatter prints the same canonical text whatever width or precision is given.
TEST(FormatDecimal, FmtIgnoresWidthAndPrecision) {
  EXPECT_EQ(fmt::format("[{}]", Decimal{1'500'000'000}), "[1.5]");
  EXPECT_EQ(fmt::format("[{:>12.3}]", Decimal{-1}), "[-0.000000001]");
}

// This overload appends to out instead of replacing its content.
TEST(FormatDecimal, AppendsToExistingText) {
  std::string out = "price=";
  format_decimal(Decimal{-2'250'000'000}, out);
  EXPECT_EQ(out, "price=-2.25");
}

TEST(FormatDecimal, ParsePrintRoundTrip) {
  std::mt19937_64 rng(12345);
  // The lower bound is min + 1 because int64 min prints as -9223372036.854775808, which the parser
  // refuses as out of range.
  std::uniform_int_distribution<std::int64_t> any(std::numeric_limits<std::int64_t>::min() + 1,
                                                   std::numeric_limits<std::int64_t>::max());
  std::uniform_int_distribution<std::int64_t> small(-10'000'000'000, 10'000'000'000);
  for (int i = 0; i < 20000; ++i) {
    // Alternates between the full range and values within ±10 whole units, so both huge values and
    // short ones are covered.
    Decimal d{i % 2 ? any(rng) : small(rng)};
    auto text = format_decimal(d);
    auto back = parse_decimal_1e9(text);
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, d) << text;
  }
}

struct WideCase {
  __int128 units;
  std::string text;
};

// Unlike format_decimal, the wide form always prints nine fractional digits, and its 128-bit range
// holds values far beyond int64 units.
TEST(FormatDecimalWide, FixedNineDigits) {
  // Shifting the all-ones unsigned value right by one clears the top bit, which gives the largest
  // __int128.
  const __int128 i128_max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  const WideCase cases[] = {
      {0, "0.000000000"},
      {static_cast<__int128>(125) * 100'000'000, "12.500000000"},
      {-1, "-0.000000001"},
      {static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) * kOne,
       "9223372036854775807.000000000"},
      {i128_max, "170141183460469231731687303715.884105727"},
      {-i128_max - 1, "-170141183460469231731687303715.884105728"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_decimal_wide(c.units), c.text);
}

// Order follows the unit count, so texts that differ only in trailing zeros parse to equal values.
TEST(Decimal, OrderIsThatOfTheCount) {
  EXPECT_LT(Decimal{-1}, Decimal{0});
  EXPECT_EQ(*parse_decimal_1e9("1.50"), *parse_decimal_1e9("1.5"));
  EXPECT_GT(*parse_decimal_1e9("0.000000002"), *parse_decimal_1e9("0.000000001"));
}

}  // namespace
}  // namespace qel
