/*
 * Checks the journal line format end to end: a line is parsed, turned into a typed event, and
 * written back. Each case therefore shows whether an input fails at parsing, parses but makes no
 * event, or is kept and normalised on output. Separate tests pin how floating prices become
 * fixed-point decimals and how a fill source text maps to a kind with an optional order id.
 */
#include "server/positions/event.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::positions {
namespace {

// What reading a line gives, as text: the event written back as a line, or why there is none.
std::string read_back(std::string_view text) {
  // A failure here means the text was not a well-formed line at all. A failure at the next step
  // means it parsed but its fields do not make an event, so the two answers keep those stages
  // apart.
  auto line = parse_line(text);
  if (!line) return "unreadable";
  auto event = event_from_line(std::move(*line));
  if (!event) return "no event";
  std::string out;
  // The event is written back through line_from_event, so the text compared is what would be
  // stored for it, not the input; defaults and dropped fields show up here.
  write_line(out, line_from_event(*event));
  return out;
}

TEST(JournalLine, ReadingAndWritingBack) {
  // The canonical form the other opened cases must normalise to: the stop is written with a
  // fractional part even when the input gives an integer.
  const std::string opened =
      R"({"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":64000.0})";
  // Each case names itself and gives an input line with either the exact line written back or one
  // of read_back's two failure words. at_ms must be a plain integer within 64 bits; duplicate
  // keys, a leading byte-order mark and trailing text reject the line, while unknown keys and
  // surrounding whitespace are ignored. Enum texts must match exactly in lower case. Omitted
  // optional texts come back as empty strings, an operator fill loses its order id, and the array
  // form takes at least three and at most fourteen positional values.
  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  } cases[] = {
      {"opened round trip", opened, opened},
      {"integer stop is a float", R"({"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":64000})",
       opened},
      {"whitespace around the object", "  " + opened + " \t", opened},
      {"unknown key ignored", R"({"zzz":[1,{"a":2}],"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":64000.0})",
       opened},
      {"opened without stop", R"({"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first"})",
       "no event"},
      {"opened with null stop", R"({"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"long","attempt":"first","stop":null})",
       "no event"},
      {"direction in capitals", R"({"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"Long","attempt":"first","stop":1})",
       "no event"},
      {"attempt not one of three", R"({"position_id":"p1","at_ms":5,"kind":"opened","instrument":"BTC","direction":"short","attempt":"fourth","stop":1})",
       "no event"},
      {"kind with a capital", R"({"position_id":"p1","at_ms":5,"kind":"Opened","instrument":"BTC","direction":"long","attempt":"first","stop":1})",
       "no event"},
      {"at_ms with .0", R"({"position_id":"p1","at_ms":60.0,"kind":"retainer-spent"})", "unreadable"},
      {"at_ms with exponent", R"({"position_id":"p1","at_ms":6e1,"kind":"retainer-spent"})", "unreadable"},
      {"at_ms beyond 64 bits", R"({"position_id":"p1","at_ms":9223372036854775808,"kind":"retainer-spent"})",
       "unreadable"},
      {"negative at_ms", R"({"position_id":"p1","at_ms":-3,"kind":"retainer-spent"})",
       R"({"position_id":"p1","at_ms":-3,"kind":"retainer-spent","trigger":""})"},
      {"missing at_ms", R"({"position_id":"p1","kind":"retainer-spent"})", "unreadable"},
      {"duplicate key", R"({"position_id":"p1","at_ms":1,"at_ms":2,"kind":"retainer-spent"})", "unreadable"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"position_id":"p1","at_ms":1,"kind":"retainer-spent"})", "unreadable"},
      {"text after the object", R"({"position_id":"p1","at_ms":1,"kind":"retainer-spent"} x)", "unreadable"},
      {"quantity as a string", R"({"position_id":"p","at_ms":1,"kind":"filled","price":1,"qty":"1","source":"operator"})",
       "unreadable"},
      {"price beyond the float range", R"({"position_id":"p","at_ms":1,"kind":"filled","price":1e400,"qty":1,"source":"operator"})",
       "unreadable"},
      {"operator fill drops its order id", R"({"position_id":"p","at_ms":1,"kind":"filled","price":100,"qty":1,"source":"operator","order_id":"X"})",
       R"({"position_id":"p","at_ms":1,"kind":"filled","price":100.0,"qty":1.0,"source":"operator"})"},
      {"venue fill without order id", R"({"position_id":"p","at_ms":1,"kind":"filled","price":65000.5,"qty":0.25,"source":"venue"})",
       R"({"position_id":"p","at_ms":1,"kind":"filled","price":65000.5,"qty":0.25,"source":"venue","order_id":""})"},
      {"unknown source", R"({"position_id":"p","at_ms":1,"kind":"filled","price":1,"qty":1,"source":"Venue"})", "no event"},
      {"zero quantity is an event", R"({"position_id":"p","at_ms":1,"kind":"filled","price":1,"qty":0,"source":"simulated"})",
       R"({"position_id":"p","at_ms":1,"kind":"filled","price":1.0,"qty":0.0,"source":"simulated"})"},
      {"reduced without reason or level", R"({"position_id":"p","at_ms":1,"kind":"reduced","price":120,"qty":2,"source":"simulated","level_id":null})",
       R"({"position_id":"p","at_ms":1,"kind":"reduced","price":120.0,"qty":2.0,"reason":"","source":"simulated"})"},
      {"reduced with level and venue", R"({"position_id":"p","at_ms":1,"kind":"reduced","price":120,"qty":2,"source":"venue","order_id":"o-9","level_id":"L1","reason":"tp"})",
       R"({"position_id":"p","at_ms":1,"kind":"reduced","price":120.0,"qty":2.0,"level_id":"L1","reason":"tp","source":"venue","order_id":"o-9"})"},
      {"stop-moved", R"({"position_id":"p","at_ms":1,"kind":"stop-moved","stop":99.5})",
       R"({"position_id":"p","at_ms":1,"kind":"stop-moved","stop":99.5,"reason":""})"},
      {"stop-moved without stop", R"({"position_id":"p","at_ms":1,"kind":"stop-moved"})", "no event"},
      {"array form, short", R"(["p",7,"retainer-spent"])", R"({"position_id":"p","at_ms":7,"kind":"retainer-spent","trigger":""})"},
      {"array form, fourteen values",
       R"(["p",7,"retainer-spent",null,null,null,null,null,null,null,null,null,null,"why"])",
       R"({"position_id":"p","at_ms":7,"kind":"retainer-spent","trigger":"why"})"},
      {"array form, fifteen values",
       R"(["p",7,"retainer-spent",null,null,null,null,null,null,null,null,null,null,"why",1])", "unreadable"},
      {"array form, two values", R"(["p",7])", "unreadable"},
      {"not an object", "42", "unreadable"},
  };
  for (const Case& c : cases) {
    // The name is streamed with a failure so the broken case in the table can be found.
    EXPECT_EQ(read_back(c.line), c.expected) << c.name;
  }
}

TEST(JournalLine, PricesBecomeDecimalsRoundedHalfAwayAndSaturated) {
  // Decimals carry nine fractional digits: 65000.5 times 10^9 is 65,000,500,000,000 units.
  EXPECT_EQ(decimal_from_f64(65000.5).units, 65'000'500'000'000);
  // -5e-10 is exactly half a unit, and rounding goes away from zero, so it becomes -1 rather than
  // 0.
  EXPECT_EQ(decimal_from_f64(-0.0000000005).units, -1);
  // Values past the int64 range clamp to its ends instead of wrapping.
  EXPECT_EQ(decimal_from_f64(1e300).units, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(decimal_from_f64(-1e300).units, std::numeric_limits<std::int64_t>::min());
  // NaN has no sensible decimal and maps to zero units.
  EXPECT_EQ(decimal_from_f64(std::nan("")).units, 0);
  // With nine fractional digits the int64 range ends near 9.22e9, so 9e9 fits and 1e10 does not;
  // infinity never fits.
  EXPECT_TRUE(fits_decimal(9e9));
  EXPECT_FALSE(fits_decimal(1e10));
  EXPECT_FALSE(fits_decimal(INFINITY));
}

TEST(JournalLine, FillSourceTexts) {
  const std::optional<std::string> id = "o-1";
  // Only a venue source keeps the given order id; operator and simulated sources get an empty one.
  EXPECT_EQ(fill_source_from_text("operator", id), (FillSource{FillSource::Kind::Operator, ""}));
  EXPECT_EQ(fill_source_from_text("simulated", id), (FillSource{FillSource::Kind::Simulated, ""}));
  EXPECT_EQ(fill_source_from_text("venue", id), (FillSource{FillSource::Kind::Venue, "o-1"}));
  // A venue source with no id still succeeds, with an empty id.
  EXPECT_EQ(fill_source_from_text("venue", std::nullopt), (FillSource{FillSource::Kind::Venue, ""}));
  // Matching is exact: capitals or a leading space give no source.
  EXPECT_EQ(fill_source_from_text("OPERATOR", id), std::nullopt);
  EXPECT_EQ(fill_source_from_text(" venue", id), std::nullopt);
}

}  // namespace
}  // namespace qel::positions
