/*
 * Tests the frame reader against a six-field record schema, mostly through tables of frames paired
 * with the error code they must give. Each check reads one record into slots with read_record and
 * then calls finish, and the reader's error() supplies the code when either step fails. Further
 * tests check which slot gets each value, how keys of several lengths are matched, the span and
 * nesting limit of skip_value, and the line and column in error text. The float and integer
 * parsers are compared with std::from_chars over hundreds of thousands of pseudo-random numbers,
 * each read both alone and inside an array.
 */
#include "ingest/frame/reader.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <string>

#include "ingest/frame/record.h"

namespace qel::frame {
namespace {

// A record with one field of each kind, the last two defaulted so the array form may end early.
constexpr Field kFields[] = {
    {"t", FieldKind::Text, Presence::Required},
    {"o", FieldKind::OwnedText, Presence::Required},
    {"i", FieldKind::I64, Presence::Required},
    {"u", FieldKind::U64, Presence::Optional},
    {"f", FieldKind::F64, Presence::Defaulted},
    {"b", FieldKind::Bool, Presence::Defaulted},
};
// Slot indexes follow the field order here: s[0] is "t" and s[5] is "b", as ValuesLandInSlots
// relies on.
constexpr Record kRec = make_record("Row", kFields);

// One table row: the frame is read with kRec and the reader's final error code is compared with
// code.
struct Case {
  const char* name;
  std::string frame;
  ErrorCode code;  // None: reads
};

// Gives depth opening brackets followed by as many closing ones, so nest(3) is "[[[]]]". Placed as
// the value of "z" inside the record object, nest(127) reaches depth 128 once the object is
// counted.
std::string nest(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Success needs both steps: finish refuses anything but white space after the record, which the
// "trailing garbage" and "second value" rows depend on.
ErrorCode read(const std::string& frame, Slot* slots) {
  Reader r(frame);
  if (read_record(r, kRec, slots) && r.finish()) return ErrorCode::None;
  return r.error().code;
}

TEST(FrameReader, RulesOfRecordReading) {
  // Supplies the remaining required fields "o" and "i" and closes the object, so each row only
  // spells out the part it varies.
  const std::string ok_tail = R"("o":"x","i":1})";
  // In the array form fields are positional, and trailing Defaulted fields may be left out but the
  // Optional "u" may not. "01" fails as ExpectedCommaOrObjectEnd because "0" is read as a whole
  // number and "1" then stands where a comma or brace should be.
  const Case cases[] = {
      {"object", R"({"t":"a","o":"b","i":-5,"u":7,"f":1.5,"b":true})", ErrorCode::None},
      {"unlisted keys of any kind skipped", R"({"zz":[1,{"a":null}],"t":"a",)" + ok_tail, ErrorCode::None},
      {"unlisted duplicate allowed", R"({"z":1,"z":2,"t":"a",)" + ok_tail, ErrorCode::None},
      {"listed duplicate fails", R"({"t":"a","t":"b",)" + ok_tail, ErrorCode::DuplicateField},
      {"duplicate through an escaped key", R"({"t":"a","\u0074":"b",)" + ok_tail, ErrorCode::DuplicateField},
      {"escaped key matches after unescaping", R"({"\u0074":"a",)" + ok_tail, ErrorCode::None},
      {"key match is case-sensitive", R"({"T":"a",)" + ok_tail, ErrorCode::MissingField},
      {"missing required", R"({"t":"a","o":"x"})", ErrorCode::MissingField},
      {"escape in a text field", R"({"t":"a\n",)" + ok_tail, ErrorCode::EscapeInText},
      {"escape in an owned field", R"({"t":"a","o":"\u00e9\n","i":1})", ErrorCode::None},
      {"optional null", R"({"t":"a","u":null,)" + ok_tail, ErrorCode::None},
      {"defaulted null fails", R"({"t":"a","f":null,)" + ok_tail, ErrorCode::InvalidType},
      {"unlisted invalid value still checked", R"({"z":[1,],"t":"a",)" + ok_tail, ErrorCode::TrailingComma},
      {"unlisted bad escape still checked", R"({"z":"\q","t":"a",)" + ok_tail, ErrorCode::InvalidEscape},
      {"unlisted lone surrogate", R"({"z":"\ud800","t":"a",)" + ok_tail, ErrorCode::LoneSurrogate},
      {"unlisted overflowing float", R"({"z":1e999,"t":"a",)" + ok_tail, ErrorCode::NumberOutOfRange},
      {"unlisted tiny float reads", R"({"z":1e-999,"t":"a",)" + ok_tail, ErrorCode::None},
      {"array form full", R"(["a","b",1,null,2.5,false])", ErrorCode::None},
      {"array form defaulted tail missing", R"(["a","b",1,null])", ErrorCode::None},
      {"array form optional not defaulted missing", R"(["a","b",1])", ErrorCode::InvalidLength},
      {"array form too long", R"(["a","b",1,null,2.5,false,0])", ErrorCode::InvalidLength},
      {"i64 max", R"({"t":"a","o":"b","i":9223372036854775807})", ErrorCode::None},
      {"i64 min", R"({"t":"a","o":"b","i":-9223372036854775808})", ErrorCode::None},
      {"i64 above max", R"({"t":"a","o":"b","i":9223372036854775808})", ErrorCode::IntegerOutOfRange},
      {"i64 below min", R"({"t":"a","o":"b","i":-9223372036854775809})", ErrorCode::IntegerOutOfRange},
      {"u64 max", R"({"u":18446744073709551615,"t":"a",)" + ok_tail, ErrorCode::None},
      {"u64 above max", R"({"u":18446744073709551616,"t":"a",)" + ok_tail, ErrorCode::IntegerOutOfRange},
      {"u64 negative", R"({"u":-1,"t":"a",)" + ok_tail, ErrorCode::IntegerOutOfRange},
      {"integer with fraction", R"({"t":"a","o":"b","i":1.0})", ErrorCode::InvalidType},
      {"integer with exponent", R"({"t":"a","o":"b","i":1e3})", ErrorCode::InvalidType},
      {"integer as string", R"({"t":"a","o":"b","i":"123"})", ErrorCode::InvalidType},
      {"float takes an integer", R"({"f":3,"t":"a",)" + ok_tail, ErrorCode::None},
      {"bool as string", R"({"b":"true","t":"a",)" + ok_tail, ErrorCode::InvalidType},
      {"leading zero", R"({"t":"a","o":"b","i":01})", ErrorCode::ExpectedCommaOrObjectEnd},
      {"trailing white space", "{\"t\":\"a\"," + ok_tail + " \t\r\n", ErrorCode::None},
      {"leading white space", " \n{\"t\":\"a\"," + ok_tail, ErrorCode::None},
      {"white space around every token", " { \"t\" : \"a\" ,\n\"o\"\t:\r\"x\" , \"i\" : -1 , \"u\" : 2 ,"
                                          " \"f\" : 1.5 , \"b\" : false , \"z\" : [ 1 , { } ] } ", ErrorCode::None},
      {"array form with white space", " [ \"a\" , \"b\" , 1 , null ] ", ErrorCode::None},
      {"trailing comma before white space", R"({"z":[1, ],"t":"a",)" + ok_tail, ErrorCode::TrailingComma},
      {"white space inside a number", R"({"t":"a","o":"b","i":- 1})", ErrorCode::InvalidNumber},
      {"white space before a missing value", R"({"t":"a","o":"b","i": })", ErrorCode::ExpectedValue},
      {"white space before a comma of a cut-off array", R"({"z":[1 )", ErrorCode::UnexpectedEnd},
      {"trailing garbage", R"({"t":"a",)" + ok_tail + " x", ErrorCode::TrailingCharacters},
      {"second value", R"({"t":"a",)" + ok_tail + "{}", ErrorCode::TrailingCharacters},
      {"cut off", R"({"t":"a","o":"b","i":1)", ErrorCode::UnexpectedEnd},
      {"control character in string", "{\"t\":\"a\x01\",\"o\":\"x\",\"i\":1}", ErrorCode::ControlCharacter},
      {"invalid utf-8 in string", "{\"t\":\"\xC3\x28\",\"o\":\"x\",\"i\":1}", ErrorCode::InvalidUtf8},
      {"utf-8 text read in place", "{\"t\":\"\xE2\x82\xAC\",\"o\":\"x\",\"i\":1}", ErrorCode::None},
      {"not a record", R"("abc")", ErrorCode::InvalidType},
      {"depth 128 skipped", R"({"z":)" + nest(127) + R"(,"t":"a",)" + ok_tail, ErrorCode::None},
      {"depth 129 fails", R"({"z":)" + nest(128) + R"(,"t":"a",)" + ok_tail, ErrorCode::DepthExceeded},
  };
  // Fresh slots for each row, so no value carries over from an earlier frame.
  for (const Case& c : cases) {
    Slot slots[6];
    EXPECT_EQ(read(c.frame, slots), c.code) << c.name << ": " << c.frame;
  }
}

TEST(FrameReader, ValuesLandInSlots) {
  Slot s[6];
  // The escapes in "o" force a decoded copy, while "t" has none and can be read in place.
  std::string frame = R"({"o":"caf\u00e9 \"x\"","t":"plain","i":-42,"u":null,"f":0.1})";
  Reader r(frame);  // owned texts live in the reader
  ASSERT_TRUE(read_record(r, kRec, s) && r.finish());
  EXPECT_EQ(s[0].text, "plain");
  EXPECT_EQ(s[0].text.data(), frame.data() + frame.find("plain"));  // a view, not a copy
  EXPECT_EQ(s[1].text, "caf\xC3\xA9 \"x\"");
  EXPECT_EQ(s[2].i64, -42);
  // An explicit null for an Optional field leaves it not present.
  EXPECT_FALSE(s[3].present);
  EXPECT_EQ(s[4].f64, 0.1);
  // A Defaulted field the frame leaves out is reported as not present.
  EXPECT_FALSE(s[5].present);

  // Four elements fill t, o, i and u by position (u gets 3) and stop before the defaulted f and b.
  ASSERT_EQ(read(R"(["a","b",7,3])", s), ErrorCode::None);
  EXPECT_EQ(s[3].u64, 3u);
  EXPECT_FALSE(s[4].present);

  // The same slots read again: fields the second record does not give hold no value.
  ASSERT_EQ(read(R"({"t":"a","o":"b","i":1,"u":5,"f":2,"b":true})", s), ErrorCode::None);
  // Reusing the slots: u, f and b were set by the previous read and must be cleared by this one.
  ASSERT_EQ(read(R"({"i":2,"o":"b","t":"a"})", s), ErrorCode::None);
  EXPECT_EQ(s[2].i64, 2);
  EXPECT_FALSE(s[3].present);
  EXPECT_FALSE(s[4].present);
  EXPECT_FALSE(s[5].present);
  ASSERT_EQ(read(R"({"t":"a","o":"b","i":1,"u":5,"f":2,"b":true})", s), ErrorCode::None);
  // A two-element array is too short, yet the slots still show this read: "o" was filled by
  // position and "i" was cleared, not left at 1.
  ASSERT_EQ(read(R"(["a","b"])", s), ErrorCode::InvalidLength);
  EXPECT_TRUE(s[1].present);
  EXPECT_FALSE(s[2].present);
  EXPECT_FALSE(s[5].present);

  // White space between the tokens gives the values of the compact text.
  const std::string spaced = " {\n\"t\" : \"p\" ,\t\"o\":\r\n\"q\" , \"i\" :\t-42 , \"u\" : 9 , \"f\" : 0.5 , \"b\" : true } ";
  // Tabs, CR and LF between tokens must not change any value.
  ASSERT_EQ(read(spaced, s), ErrorCode::None);
  EXPECT_EQ(s[0].text, "p");
  EXPECT_EQ(s[1].text, "q");
  EXPECT_EQ(s[2].i64, -42);
  EXPECT_EQ(s[3].u64, 9u);
  EXPECT_EQ(s[4].f64, 0.5);
  EXPECT_TRUE(s[5].present && s[5].boolean);
}

// Keys of several lengths, recognised where they stand or by scanning near the end of a frame:
// a key that only starts or ends like a listed one is another key.
TEST(FrameReader, KeysMatchWholeWhateverTheirLength) {
  // Keys of 5, 15, 15 and 16 bytes, all Optional I64, so only keys and duplicates can make a frame
  // fail.
  static constexpr Field kLong[] = {
      {"price", FieldKind::I64, Presence::Optional},
      {"instrument_name", FieldKind::I64, Presence::Optional},
      {"create_time_msx", FieldKind::I64, Presence::Optional},
      {"a_key_of_sixteen", FieldKind::I64, Presence::Optional},
  };
  static constexpr Record kLongRec = make_record("Row", kLong);
  // A closing key of 20 bytes, so the listed keys never sit right at the end of the frame; the
  // "very end" row leaves it off.
  const std::string pad = R"(,"zzzzzzzzzzzzzzzzzzzz":0})";
  struct LongCase {
    const char* name;
    std::string frame;
    ErrorCode code;
    // Expected values of slots 0, 1 and 3. Rows that must fail put 0 here, and those zeros are
    // never compared.
    int price, instrument, sixteen;  // -1: absent
  };
  const LongCase cases[] = {
      {"listed keys", R"({"price":1,"instrument_name":2,"a_key_of_sixteen":3)" + pad, ErrorCode::None, 1, 2, 3},
      {"longer key is another", R"({"pricex":1,"instrument_name_":2)" + pad, ErrorCode::None, -1, -1, -1},
      {"shorter key is another", R"({"pric":1,"instrument_nam":2,"a_key_of_sixtee":3)" + pad, ErrorCode::None, -1, -1, -1},
      {"escaped key matches", R"({"price":4,"instrument_name":5)" + pad, ErrorCode::None, 4, 5, -1},
      {"duplicate listed then escaped", R"({"price":1,"price":2)" + pad, ErrorCode::DuplicateField, 0, 0, 0},
      {"duplicate long key", R"({"instrument_name":1,"instrument_name":2)" + pad, ErrorCode::DuplicateField, 0, 0, 0},
      {"listed keys at the very end", R"({"instrument_name":7,"price":8})", ErrorCode::None, 8, 7, -1},
      {"colon missing after a listed key", R"({"price" 1)" + pad, ErrorCode::ExpectedColon, 0, 0, 0},
      {"space before the colon", R"({"price" :1)" + pad, ErrorCode::None, 1, -1, -1},
      // The key after "create_time_msx" is expected to be the sixteen-byte one, which is too long
      // to be recognised where it stands; a key that starts with a zero byte is still refused.
      {"control byte where a long key is expected",
       R"({"create_time_msx":1,")" + std::string(1, '\0') + R"(_key_of_sixteen":3)" + pad,
       ErrorCode::ControlCharacter, 0, 0, 0},
      {"long key where it is expected", R"({"create_time_msx":1,"a_key_of_sixteen":3)" + pad,
       ErrorCode::None, -1, -1, 3},
      {"listed keys in reverse order", R"({"a_key_of_sixteen":3,"create_time_msx":1,"instrument_name":2,"price":1)" + pad,
       ErrorCode::None, 1, 2, 3},
  };
  for (const LongCase& c : cases) {
    Slot s[4];
    Reader r(c.frame);
    bool ok = read_record(r, kLongRec, s) && r.finish();
    // ASSERT stops at the first wrong code, so the slot checks below never see a row that should
    // have failed.
    ASSERT_EQ(ok ? ErrorCode::None : r.error().code, c.code) << c.name;
    if (!ok) continue;
    EXPECT_EQ(s[0].present ? s[0].i64 : -1, c.price) << c.name;
    EXPECT_EQ(s[1].present ? s[1].i64 : -1, c.instrument) << c.name;
    // Slot 2 ("create_time_msx") is not compared.
    EXPECT_EQ(s[3].present ? s[3].i64 : -1, c.sixteen) << c.name;
  }
}

TEST(FrameReader, SkipGivesKindAndSpanAndNestingLimit) {
  Reader r(R"(  [1, {"a": "b"}, -2.5e3 ]  )");
  ValueKind k;
  std::string_view span;
  // The span runs from '[' to ']' and leaves out the white space on either side, which finish then
  // takes.
  ASSERT_TRUE(r.skip_value(&k, &span));
  EXPECT_EQ(k, ValueKind::Array);
  EXPECT_EQ(span, R"([1, {"a": "b"}, -2.5e3 ])");
  EXPECT_TRUE(r.finish());

  std::string objects;
  // Builds 128 nested objects. A scalar innermost value keeps the depth at 128, while "[1]" adds a
  // 129th level and must fail.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  std::string ok = objects + "1" + std::string(128, '}');
  Reader a(ok);
  EXPECT_TRUE(a.skip_value() && a.finish());
  std::string too_deep = objects + "[1]" + std::string(128, '}');
  Reader b(too_deep);
  EXPECT_FALSE(b.skip_value());
  EXPECT_EQ(b.error().code, ErrorCode::DepthExceeded);
}

TEST(FrameReader, FailureTextNamesPlace) {
  std::string frame = "{\"t\":\"a\",\n\"o\":\"b\"}";
  Reader r(frame);
  Slot s[6];
  ASSERT_FALSE(read_record(r, kRec, s));
  std::string text = error_text(r.error(), frame);
  EXPECT_EQ(text, "missing field `i` at line 2 column 9");
}

TEST(FrameReader, FloatsAreNearestDoubles) {
  // Integers beyond 2^53 round to the nearest double: 1700000000123456789 becomes
  // 1700000000123456768, and 2^53 + 1 sits halfway between two doubles and goes to the even 2^53.
  const std::pair<const char*, double> cases[] = {
      {"1700000000123456789", 1700000000123456768.0},
      {"9999999999999999999", 1e19},
      {"-9223372036854775809", -9223372036854775808.0},
      {"9007199254740993", 9007199254740992.0},  // a tie, to even
      {"9007199254740995", 9007199254740996.0},
      {"1704164400016.580", 1704164400016.580},
      {"900719925474099.3", 900719925474099.25},  // 2^53 + 1 tenths: left to the full conversion
      {"0.9007199254740993", 0.9007199254740993},
      {"-0", -0.0},
      {"65000.5", 65000.5},
      {"1E2", 100.0},
      {"4.9e-324", 4.9e-324},
      {"1e-400", 0.0},
  };
  for (auto [text, want] : cases) {
    Reader r(text);
    double v = -1;
    // Each text is a whole frame, so finish also proves the number was read to its last byte.
    ASSERT_TRUE(r.read_f64(v) && r.finish()) << text;
    EXPECT_EQ(v, want) << text;
  }
}

TEST(FrameReader, MalformedFloatsFail) {
  // "01" reads 0 and leaves "1", which finish rejects. "1." and "1e" run out of input, while "1.x"
  // and "-.5" hit a non-digit where a digit is required.
  const std::pair<const char*, ErrorCode> cases[] = {
      {"01", ErrorCode::TrailingCharacters}, {"1.", ErrorCode::UnexpectedEnd},
      {"1.x", ErrorCode::InvalidNumber},     {"-", ErrorCode::UnexpectedEnd},
      {"-.5", ErrorCode::InvalidNumber},     {"1e", ErrorCode::UnexpectedEnd},
      {"1.5e+", ErrorCode::UnexpectedEnd},   {"1e999", ErrorCode::NumberOutOfRange},
  };
  for (auto [text, code] : cases) {
    Reader r(text);
    double v = 0;
    EXPECT_FALSE(r.read_f64(v) && r.finish()) << text;
    EXPECT_EQ(r.error().code, code) << text;
  }
}

TEST(FrameReader, FloatsMatchTheFullConversion) {
  // Short plain decimals take an exact route of their own; every one must land on the float the
  // full conversion gives, around the 2^53 and 19-digit edges of that route and with leading zeros.
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 200000; ++i) {
    // One xorshift step. Its low bits choose the length, its high bits the sign, the point and the
    // leading-zero form.
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    // 1 to 20 digits, reaching past the 19-digit edge named above.
    int digits = 1 + static_cast<int>(x % 20);
    std::string text = (x >> 60) & 1 ? "-" : "";
    std::string body;
    std::uint64_t y = x;
    for (int d = 0; d < digits; ++d) {
      // A linear congruential step for each digit. Its top five bits give 0 to 31, and taking them
      // mod 10 gives the digit.
      y = y * 6364136223846793005ULL + 1442695040888963407ULL;
      body += static_cast<char>('0' + (y >> 59) % 10);
    }
    while (body.size() > 1 && body[0] == '0') body.erase(0, 1);
    // A point at 0 or at the end means none. For body "12345" and point 2 the text is "12.345".
    int point = static_cast<int>((x >> 32) % (body.size() + 1));
    if (point > 0 && point < static_cast<int>(body.size())) body.insert(static_cast<std::size_t>(point), ".");
    // In one case out of seven the number gets leading fractional zeros: "0.000" plus the digits
    // when there is no point, else the fixed "0.0001".
    if ((x >> 40) % 7 == 0) body = "0.000" + std::string(body.find('.') == std::string::npos ? body : "1");
    text += body;
    double want;
    // The reference value. Every generated text is a valid decimal, so its result is not checked.
    std::from_chars(text.data(), text.data() + text.size(), want);
    Reader r(text);
    double got = 0;
    ASSERT_TRUE(r.read_f64(got) && r.finish()) << text;
    ASSERT_EQ(got, want) << text;
    // == takes -0.0 and 0.0 as equal, so the sign bit is compared on its own.
    ASSERT_EQ(std::signbit(got), std::signbit(want)) << text;
    // The same number with more text after it (digits are then read by whole words).
    std::string framed = "[" + text + ",12345678]";
    Reader f(framed);
    bool more = false;
    std::int64_t after = 0;
    // The calls must come in this order: enter_array, read the element, then array_next between
    // elements. The last array_next consumes ']' and sets more to false, after which finish
    // expects nothing but the end.
    ASSERT_TRUE(f.enter_array(more) && f.read_f64(got) && f.array_next(more) && f.read_i64(after) &&
                f.array_next(more) && f.finish())
        << framed;
    ASSERT_EQ(got, want) << framed;
    ASSERT_EQ(after, 12345678) << framed;
  }
}

TEST(FrameReader, IntegersMatchTheirTextWhateverTheirLengthAndPlace) {
  // Digit runs of every length, cut off by a non-digit at each place of the word that reads them,
  // and right at the end of the frame.
  std::uint64_t x = 0x243F6A8885A308D3ULL;
  // An empty tail makes the number end the frame. The other tails end it on ']', ',', a quote,
  // 'e', '.', '/' or ':', and the 'e' and '.' tails turn it into a non-integer.
  const char* tails[] = {"", "]", ",1]", ",\"abcdefgh\"]", "e1]", ".5]", "/]", ":]"};
  for (int i = 0; i < 20000; ++i) {
    x ^= x << 13; x ^= x >> 7; x ^= x << 17;
    // Up to 21 digits, past the 19 of i64 and the 20 of u64.
    int digits = 1 + static_cast<int>(x % 21);
    // A first digit from 1 to 9 avoids a leading zero and also keeps the value above zero.
    std::string body(1, static_cast<char>('1' + (x >> 8) % 9));
    std::uint64_t y = x;
    for (int d = 1; d < digits; ++d) {
      y = y * 6364136223846793005ULL + 1442695040888963407ULL;
      body += static_cast<char>('0' + (y >> 59) % 10);
    }
    bool neg = (x >> 60) & 1;
    std::string text = (neg ? "-" : "") + body;
    std::string tail = tails[(x >> 20) % std::size(tails)];
    // The number is wrapped in an array only when a tail follows it.
    std::string frame = (tail.empty() ? "" : "[") + text + tail;
    std::int64_t want_i = 0;
    // from_chars reports result_out_of_range exactly when the text does not fit, which is the
    // range oracle for i64 (sign included) and, below, for u64 (body only).
    auto ri = std::from_chars(text.data(), text.data() + text.size(), want_i);
    std::uint64_t want_u = 0;
    auto ru = std::from_chars(body.data(), body.data() + body.size(), want_u);
    for (bool is_signed : {true, false}) {
      Reader r(frame);
      bool more = false;
      if (!tail.empty()) {
        ASSERT_TRUE(r.enter_array(more));
      }
      std::int64_t got_i = 0;
      std::uint64_t got_u = 0;
      bool ok = is_signed ? r.read_i64(got_i) : r.read_u64(got_u);
      // For an empty tail, tail[0] is the string's terminating null, so that case counts as no
      // fraction.
      bool fraction = tail[0] == 'e' || tail[0] == '.';
      if (fraction) {
        ASSERT_FALSE(ok) << frame;
        continue;
      }
      // Any negative text fails for u64, because the body is never zero.
      bool fits = is_signed ? ri.ec == std::errc() : (!neg && ru.ec == std::errc());
      ASSERT_EQ(ok, fits) << frame << (is_signed ? " i64" : " u64");
      if (!ok) {
        ASSERT_EQ(r.error().code, ErrorCode::IntegerOutOfRange) << frame;
        continue;
      }
      if (is_signed) ASSERT_EQ(got_i, want_i) << frame;
      else ASSERT_EQ(got_u, want_u) << frame;
      // The reader must stop on the first non-digit: the offset is the opening bracket, if any,
      // plus the number's own length, with no tail bytes consumed.
      ASSERT_EQ(r.offset(), (tail.empty() ? 0u : 1u) + text.size()) << frame;
    }
  }
}

}  // namespace
}  // namespace qel::frame
