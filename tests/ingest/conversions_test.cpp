/*
 * Tests the conversions that turn venue trade text and floats into fixed-point values, counted in
 * units of 1e-9, so 65000.5 is 65'000'500'000'000 units. They cover side words, contract sizes,
 * ISO 8601 times, integer text, ms-to-ns scaling, float-to-decimal, plain float text, trade ids
 * and the late-trade filter. Fast paths are checked against std::to_chars, std::from_chars,
 * std::round or parse_decimal_1e9. The checks use fixed cases and fixed-seed xorshift sweeps.
 */
#include "ingest/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include "ingest/frame/reader.h"

namespace qel {
namespace {

TEST(ParseSide, WordsAreCaseFoldedButNotTrimmed) {
  const std::pair<const char*, Side> cases[] = {
      {"BUY", Side::Buy},      {"Bid", Side::Buy},       {"B", Side::Buy},
      {"ASK", Side::Sell},     {"Sell", Side::Sell},     {"s", Side::Sell},
      {"buy ", Side::Unknown}, {" buy", Side::Unknown},  {"sells", Side::Unknown},
      {"", Side::Unknown},     {"long", Side::Unknown},  {"\xC3\x9F", Side::Unknown},
  };
  // Case is ignored, but spaces are not and the whole text must match, so "sells" and "long" give
  // Unknown while single letters B and s are accepted.
  for (auto [text, want] : cases) EXPECT_EQ(parse_side(text), want) << '"' << text << '"';
}

TEST(ScaledSize, ContractsToBtcUnits) {
  struct Case {
    const char* text;
    double contract;
    std::int64_t units;
  } cases[] = {
      {"1", 0.01, 10'000'000},       {"1e2", 0.01, 1'000'000'000},
      {"0.123456789", 0.01, 1'234'568}, {"0.5", 0.001, 500'000},
      {"+3", 0.01, 30'000'000},      {"-3", 0.01, -30'000'000},
      {".5", 0.01, 5'000'000},       {"5.", 0.01, 50'000'000},
      {"1e-400", 0.01, 0},           {"1e300", 0.01, std::numeric_limits<std::int64_t>::max()},
      {"-1e300", 0.01, std::numeric_limits<std::int64_t>::min()},
  };
  // Units are text × contract × 1e9, so 0.123456789 × 0.01 × 1e9 = 1234567.89 gives 1'234'568.
  // Results beyond int64 saturate to its limits, and 1e-400 gives 0.
  for (const Case& c : cases) {
    auto r = scaled_size_from_text("sz", c.text, c.contract);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->units, c.units) << c.text;
  }
  // Each refusal reports BadField with the field name and the original text. 1e999 is refused even
  // though 1e300 saturates.
  for (const char* bad : {"inf", "NaN", "", " 1", "1 ", "1e999", "+-1", "e5", ".", "0x10", "1e"}) {
    auto r = scaled_size_from_text("sz", bad, 0.01);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, VenueDecodeErrorKind::BadField);
    EXPECT_EQ(r.error().field, "sz");
    EXPECT_EQ(r.error().text, bad);
  }
}

TEST(ParseIso8601, FormulaWithOffsets) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2024-01-02T03:04:05.678Z", 1'704'164'645'678},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59.999Z", 1'709'251'199'999},
      {"2025-03-01T00:00:00.5Z", 1'740'787'200'500},
      {"2024-01-02T03:04:05.12", 1'704'164'645'120},
      {"2024-01-02T03:04:05.123456", 1'704'164'645'123},
      {"2024-13-01T00:00:00Z", 1'735'689'600'000},  // rolls over into 2025-01-01
      {"1969-12-31T23:59:59Z", -1000},
      // A UTC offset after the fraction is subtracted.
      {"2024-01-02T03:04:05.678+08:00", 1'704'164'645'678 - 8 * 3'600'000},
      {"2024-01-02T03:04:05.678-05:30", 1'704'164'645'678 + 330 * 60'000},
      {"2024-01-02T03:04:05.678+00:00Z", 1'704'164'645'678},
      {"2024-01-02T03:04:05.678+8", std::nullopt},
      {"2024-01-02T03:04:05.678+24:00", std::nullopt},
      {"2024-01-02T03:04:05+08:00", std::nullopt},  // offset right after the seconds
      {"2024-01-02 03:04:05.678Z", std::nullopt},
      {"2024-01T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04Z", std::nullopt},
      {"2024-01-0x2T03:04:05Z", std::nullopt},
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"2024-01-02T9223372036854775807:00:00Z", std::nullopt},
  };
  // Fields go through a formula without range checks, so month 13 rolls into the next year. The
  // fraction .123456 gives 123 ms and .12 gives 120 ms, and text with no zone mark reads as UTC.
  // An offset counts only after a fraction and needs hh:mm with hours under 24. +08:00 subtracts 8
  // × 3'600'000 ms.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_iso8601_ms(text), want) << text;
}

TEST(ReadI64Text, SignDigitsAndLimits) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1700000000000", 1'700'000'000'000},
      {"+5", 5},
      {"-1000", -1000},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"123456789012345678", 123'456'789'012'345'678},
      {"00000000000000000000001", 1},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1a", std::nullopt},
      {"12345678901234567a", std::nullopt},
      {" 1", std::nullopt},
      {"1.0", std::nullopt},
  };
  // Accepts one optional sign, then digits with any number of leading zeros. Values outside int64
  // and any non-digit, at any position, give nullopt.
  for (const auto& [text, want] : cases) EXPECT_EQ(read_i64_text(text), want) << text;
}

TEST(MsToNs, CheckedMultiply) {
  // 9'223'372'036'854 is the largest millisecond count whose product with 1'000'000 fits int64.
  // One more reports TimeOutOfRange with the input value.
  EXPECT_EQ(*ms_to_ns("T", 9'223'372'036'854), 9'223'372'036'854'000'000);
  EXPECT_EQ(*ms_to_ns("T", -9'223'372'036'854), -9'223'372'036'854'000'000);
  for (std::int64_t bad : {9'223'372'036'855LL, -9'223'372'036'855LL}) {
    auto r = ms_to_ns("T", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VenueDecodeErrorKind::TimeOutOfRange);
    EXPECT_EQ(r.error().time_value, bad);
  }
}

TEST(DecimalFromFloat, ShortestPlainDigits) {
  const std::pair<double, std::int64_t> ok[] = {
      {65000.5, 65'000'500'000'000}, {0.1, 100'000'000}, {12.0, 12'000'000'000},
      {1e-9, 1},                     {-0.0, 0},          {-2.5, -2'500'000'000},
      {9223372036.0, 9'223'372'036'000'000'000}, {123456.789, 123'456'789'000'000},

  };
  // 1e-10 and 65000.0000000001 need more than 9 fraction digits. 9.3e9 × 1e9 exceeds int64 while
  // 9223372036 × 1e9 still fits.
  for (auto [v, units] : ok) {
    auto r = decimal_from_float("price", v);
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(r->units, units) << v;
  }
  for (double bad : {1e-10, 65000.0000000001, 1e21, 9.3e9}) {
    auto r = decimal_from_float("price", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, VenueDecodeErrorKind::BadDecimal);
    EXPECT_EQ(r.error().field, "price");
  }
}

// Reference: std::to_chars' shortest digits laid out in plain notation.
std::string reference_plain(double v) {
  // Takes the shortest digits from scientific to_chars, then moves the point by the exponent. For
  // 1.25e-3 the point sits at −2, giving 0.00125. For 1.2e3 it sits at 4, past both digits, giving
  // 1200.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string s(sci, r.ptr);
  std::size_t e = s.find('e');
  int exp = std::stoi(s.substr(e + 1));
  std::string sign = s[0] == '-' ? "-" : "";
  std::string digits;
  for (char c : s.substr(sign.size(), e - sign.size())) {
    if (c != '.') digits += c;
  }
  int point = exp + 1;
  int nd = static_cast<int>(digits.size());
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point >= nd) return sign + digits + std::string(static_cast<std::size_t>(point - nd), '0');
  return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

TEST(DecimalFromFloat, FastRouteMatchesTextRoute) {
  // Every value either converts to what its plain text parses to, or fails as that text does.
  std::uint64_t x = 88172645463325252ULL;
  // The six shapes are thousandths, three digits scaled across 10^-15 to 10^14, raw bit patterns,
  // negative hundredths, up to 11 decimal places, and tenths within ±1e15. Non-finite bit patterns
  // are skipped.
  for (int i = 0; i < 60000; ++i) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    double v;
    switch (i % 6) {
      case 4: v = static_cast<double>(x % 1000000000) / std::pow(10.0, static_cast<int>(x % 12)); break;
      case 5: v = static_cast<double>(static_cast<std::int64_t>(x % 20000000000000000ULL) - 10000000000000000LL) / 10.0; break;
      case 0: v = static_cast<double>(x % 100000000) / 1000.0; break;
      case 1: v = static_cast<double>(x % 1000) * std::pow(10.0, static_cast<int>(x % 30) - 15); break;
      case 2: { std::int64_t bits = static_cast<std::int64_t>(x >> 2); std::memcpy(&v, &bits, 8); break; }
      default: v = -static_cast<double>(x % 1000000007) / 100.0; break;
    }
    if (!std::isfinite(v)) continue;
    char buf[kPlainFloatMax];
    std::string plain = reference_plain(v);
    // write_plain_float must match the reference byte for byte before the two decimal routes are
    // compared.
    ASSERT_EQ(std::string(buf, write_plain_float(v, buf)), plain) << v;
    auto text = parse_decimal_1e9(plain);
    auto fast = decimal_from_float("p", v);
    ASSERT_EQ(bool(text), bool(fast)) << v;
    if (text) {
      ASSERT_EQ(text->units, fast->units) << v;
    }
  }
}

// A JSON number read with its exact count of 1e-9 (the decoders take that count in place of
// converting the float): where the reader gives one it must be what decimal_from_float gives for
// the float, around the 15-digit and 9+9-digit edges, with signs, zeros and trailing zeros.
TEST(DecimalFromFloat, ReaderNanoUnitsMatchTheFloatConversion) {
  // units starts at 7, so each case also shows that read_f64 writes it. Ten whole digits, ten
  // fraction digits, sixteen digits or an exponent give kNotNanoUnits, while 9 + 6 digits still
  // get units.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"65040.1", 65'040'100'000'000}, {"0.0088", 8'800'000}, {"-1.8048", -1'804'800'000},
      {"-0", 0}, {"-0.0", 0}, {"1.10", 1'100'000'000}, {"0.000000001", 1},
      {"123456789.123456", 123'456'789'123'456'000},
      {"1234567890", frame::Reader::kNotNanoUnits},         // ten whole digits
      {"0.1234567891", frame::Reader::kNotNanoUnits},       // ten fraction digits
      {"12345678.12345678", frame::Reader::kNotNanoUnits},  // sixteen digits
      {"1e2", frame::Reader::kNotNanoUnits},
  };
  for (auto [text, want] : cases) {
    frame::Reader r(text);
    double v = 0;
    std::int64_t units = 7;
    ASSERT_TRUE(r.read_f64(v, units) && r.finish()) << text;
    EXPECT_EQ(units, want) << text;
  }
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  int given = 0;
  // Random numbers have 1 to 10 whole digits (no leading zero when there are several), 0 to 10
  // fraction digits, a random sign and sometimes three trailing zeros. More than 50000 must get
  // units, so the comparison cannot pass vacuously.
  for (int i = 0; i < 200000; ++i) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    std::string text = (x >> 63) ? "-" : "";
    int whole = 1 + static_cast<int>(x % 10), frac = static_cast<int>((x >> 8) % 11);
    std::uint64_t y = x;
    for (int d = 0; d < whole + frac; ++d) {
      y = y * 6364136223846793005ULL + 1442695040888963407ULL;
      if (d == whole) text += '.';
      char c = static_cast<char>('0' + (y >> 59) % 10);
      text += d == 0 && whole > 1 && c == '0' ? '1' : c;
    }
    if ((x >> 20) % 5 == 0 && frac > 0) text += "000";  // trailing zeros
    frame::Reader r(text);
    double v = 0;
    std::int64_t units = 0;
    ASSERT_TRUE(r.read_f64(v, units) && r.finish()) << text;
    if (units == frame::Reader::kNotNanoUnits) continue;
    ++given;
    auto want = decimal_from_float("p", v);
    ASSERT_TRUE(want) << text;
    ASSERT_EQ(units, want->units) << text;
  }
  EXPECT_GT(given, 50000);
}

TEST(WritePlainFloat, NeverExponentNeverTrailingPointZero) {
  const std::pair<double, const char*> cases[] = {
      {12.0, "12"},        {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"},
      {65000.5, "65000.5"}, {-0.5, "-0.5"}, {0.0, "0"}, {123456789012345680.0, "123456789012345680"},
  };
  // 12.0 gives "12" and 1e21 is written out in full, with the shortest digits padded by zeros.
  for (auto [v, want] : cases) {
    char buf[kPlainFloatMax];
    EXPECT_EQ(std::string(buf, write_plain_float(v, buf)), want);
  }
}

TEST(TradeIds, HashesAndNumericTexts) {
  // Unsigned decimal text, with at most one '+', that fits uint64 becomes the id itself. Anything
  // else is hashed, and the hash of empty text equals the FNV-1a 64-bit offset basis.
  EXPECT_EQ(hash_trade_id(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(hash_trade_id("a"), 12'638'187'200'555'641'996ULL);
  EXPECT_EQ(trade_id_from_text("123"), 123u);
  EXPECT_EQ(trade_id_from_text("+7"), 7u);
  EXPECT_EQ(trade_id_from_text("18446744073709551615"), 18'446'744'073'709'551'615ULL);
  for (const char* hashed : {"-7", "12a", "", "+", "-", "18446744073709551616", "++1", " 1"})
    EXPECT_EQ(trade_id_from_text(hashed), hash_trade_id(hashed)) << hashed;
}

TEST(SyntheticTradeId, ValuesWrittenBackToBack) {
  // mexc: t, p, v, T
  EXPECT_EQ(synthetic_trade_id(std::int64_t{1700000000123}, 65000.5, 12.0, std::int64_t{1}),
            8'479'934'723'444'501'419ULL);
  // The fields are written back to back with no separator and the joined text is hashed.
  // 1700000000123, 65000.5, 12 and 1 join to "170000000012365000.5121". A bool is written as true
  // or false, and 1e21 in plain digits.
  EXPECT_EQ(synthetic_trade_id(std::int64_t{1700000000123}, 65000.5, 12.0, std::int64_t{1}),
            hash_trade_id("170000000012365000.5121"));
  // bingx: T, p, q, m
  EXPECT_EQ(synthetic_trade_id(std::int64_t{1700000000123}, std::string_view("65000.5"),
                               std::string_view("0.012"), true),
            1'633'034'574'290'236'372ULL);
  // bitunix: t, p, v, s
  EXPECT_EQ(synthetic_trade_id(std::string_view("2024-01-02T03:04:05.678Z"), std::string_view("42000.1"),
                               std::string_view("0.5"), std::string_view("buy")),
            4'007'974'036'001'706'019ULL);
  EXPECT_EQ(synthetic_trade_id(std::int64_t{-5}, 1e21, false), hash_trade_id("-51000000000000000000000false"));
}

TEST(LagFilter, SaturatingAndInclusive) {
  Trade base;
  base.receive_ns = 1'000'000'000'000;
  std::vector<Trade> v;
  // Lags of 59.999999999 s and exactly 60 s are kept while 60.000000001 s is dropped, so the limit
  // is inclusive. A trade 5 ns in the future is also kept.
  for (std::int64_t age : {59'999'999'999LL, 60'000'000'000LL, 60'000'000'001LL, -5LL}) {
    Trade t = base;
    t.exchange_ns = base.receive_ns - age;
    t.trade_id = static_cast<std::uint64_t>(age);
    v.push_back(t);
  }
  // Here receive − exchange overflows, and the lag saturates to the int64 maximum, so this trade
  // is dropped. The mirrored future trade saturates to the minimum and is kept.
  Trade extreme = base;
  extreme.receive_ns = std::numeric_limits<std::int64_t>::max() - 1;
  extreme.exchange_ns = std::numeric_limits<std::int64_t>::min() + 1;
  v.push_back(extreme);
  Trade future = base;
  future.receive_ns = std::numeric_limits<std::int64_t>::min() + 1;
  future.exchange_ns = std::numeric_limits<std::int64_t>::max() - 1;
  future.trade_id = 77;
  v.push_back(future);
  Trade first_kept = v[0];
  v.insert(v.begin(), first_kept);  // an element before `first` is never touched
  v[0].exchange_ns = 0;
  // Filtering starts at index 1, so the copy at index 0 survives despite a lag far over the limit.
  // The kept trades stay in their original order.
  drop_late_trades(v, 1);
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].exchange_ns, 0);
  EXPECT_EQ(v[1].trade_id, 59'999'999'999u);
  EXPECT_EQ(v[2].trade_id, 60'000'000'000u);
  EXPECT_EQ(v[3].trade_id, static_cast<std::uint64_t>(-5LL));
  EXPECT_EQ(v[4].trade_id, 77u);
  EXPECT_EQ(trade_lag_ns(std::numeric_limits<std::int64_t>::max(), -1), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(trade_lag_ns(std::numeric_limits<std::int64_t>::min(), 1), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The inline rounding and the short float route give what the library routes give.
TEST(FastRoutes, MatchTheLibrary) {
  const double values[] = {0.5,  -0.5, 1.5, -1.5, 2.5, 0.49999999999999994, -0.49999999999999994,
                           4503599627370495.5, 4503599627370496.0, -4503599627370497.0, 1e300,
                           -1e300, 123456789.49999999, 0.0, -0.0};
  // Halves round away from zero, including just below 0.5 and at 2^52 − 0.5. 1e300 clamps to the
  // int64 limits, NaN gives 0 and −infinity gives the minimum.
  for (double v : values) {
    EXPECT_EQ(round_saturating_i64(v), saturating_trunc_i64(std::round(v))) << v;
  }
  EXPECT_EQ(round_saturating_i64(std::nan("")), 0);
  EXPECT_EQ(round_saturating_i64(-INFINITY), std::numeric_limits<std::int64_t>::min());

  const char* texts[] = {"0.1",   "65039.7", "-65039.7", "+1.5", ".5",  "5.",
                         "123456789012345", "1234567890123456", "0.000000000000001",
                         "9007199254740993", "1.7976931348623157", "-0", "0.30000000000000004"};
  // The result must have the same bits as std::from_chars, which does not accept '+', so the sign
  // is stripped for the library. memcmp also tells −0 from 0.
  for (const char* t : texts) {
    double fast = 0, lib = 0;
    ASSERT_TRUE(read_float_text(t, fast)) << t;
    const char* first = t[0] == '+' ? t + 1 : t;
    std::from_chars(first, first + std::strlen(first), lib);
    EXPECT_EQ(std::memcmp(&fast, &lib, sizeof fast), 0) << t << " " << fast << " " << lib;
  }
  // A side word followed by zero bytes does not match, so the full length counts rather than a
  // terminator.
  EXPECT_EQ(parse_side(std::string_view("b\0\0", 3)), Side::Unknown);
  EXPECT_EQ(parse_side(std::string_view("bu\0", 3)), Side::Unknown);
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// The short route for plain price and size texts agrees with parse_decimal_1e9 wherever it
// answers, and leaves every other shape to it.
TEST(FastRoutes, PlainDecimalTextsMatchTheFullParser) {
  const char* taken[] = {"0", "65039.7", "999999999.999999999", "000000001.5", "1.000000001", "7"};
  for (const char* t : taken) {
    std::int64_t units = -1;
    ASSERT_TRUE(plain_decimal_units(t, units)) << t;
    EXPECT_EQ(units, parse_decimal_1e9(t)->units) << t;
  }
  // Refused texts include 10 whole or 10 fraction digits, a bare leading or trailing point, signs,
  // spaces and exponents. Each of these is left to parse_decimal_1e9.
  const char* left[] = {"",    "1000000000", "1.0000000001", "5.", ".5",   "+1", "-1",
                        " 1",  "1 ",         "1e3",          "1.2.3", "1,5", "0x1", "1..2"};
  for (const char* t : left) {
    std::int64_t units = -1;
    EXPECT_FALSE(plain_decimal_units(t, units)) << t;
  }
  std::uint64_t x = 88172645463325252ULL;
  // About half of these integers have 10 digits, and units are compared only where the short route
  // answers.
  for (int n = 0; n < 100000; ++n) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    std::string t = std::to_string(x % 2'000'000'000ULL);
    if (x & 1) t += "." + std::to_string((x >> 20) % 1'000'000'000ULL);
    std::int64_t units;
    if (plain_decimal_units(t, units)) {
      EXPECT_EQ(units, parse_decimal_1e9(t)->units) << t;
    }
  }
}

}  // namespace
}  // namespace qel

namespace qel {
namespace {

// Texts in the two shapes venues send are read by position; one more fraction digit (which does
// not count) sends the same time through the general reading, and both must agree.
TEST(ParseIso8601, FixedShapesAgreeWithTheGeneralReading) {
  const char* texts[] = {
      "2024-01-02T03:04:05.678Z",      "2024-13-45T25:61:61.999Z",      "0000-00-00T00:00:00.000Z",
      "2024-01-02T03:04:05.678+23:59", "2024-01-02T03:04:05.678-00:00", "2024-01-02T03:04:05.678+24:00",
      "2024-01-02T03:04:05.678+08:60", "2024-01-02T03:04:05.678*08:00", "2024-1a-02T03:04:05.678Z",
      "2024-01-02T03:04:05.67aZ",      "2024-01-02T03:04:05.678Y",      "2024-01-02x03:04:05.678Z",
  };
  // Index 23 is just after three fraction digits, so the inserted "0" keeps the time but moves the
  // text off the fixed shape. Both readings must agree even on out-of-range fields and malformed
  // offsets or marks.
  for (std::string t : texts) {
    std::string general = t;
    general.insert(23, "0");
    EXPECT_EQ(parse_iso8601_ms(t), parse_iso8601_ms(general)) << t;
  }
}

}  // namespace
}  // namespace qel
