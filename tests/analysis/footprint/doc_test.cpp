/*
 * Tests the footprint export document. build_footprint_export turns LiveBars into a FootprintDoc,
 * and footprint_text writes it. from_json reads any JSON back, keeping bars that fit the typed
 * FpBar form and holding the rest as raw Json. The tests pin the exact output text, check that the
 * typed writer and the generic to_json path agree, and check that reading the text back writes it
 * unchanged. They also check json_decimal_field and the conversions that turn printed numbers into
 * exact counts of 1e-9.
 */
#include "analysis/footprint/doc.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "json/reader.h"

namespace qel {
namespace {

Decimal d(double x) { return Decimal{std::llround(x * 1e9)}; }
constexpr std::int64_t kSec = 1'000'000'000;

// A parse failure is reported, and an empty Json is returned so the test can continue.
Json parse(std::string_view text) {
  auto j = read_json(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

Instrument btc() { return *make_instrument(Venue::BinanceUsdm, "BTCUSDT"); }

// Every bar shares the same prices and trade count; only the open time and the rows vary.
LiveBar bar_at(std::int64_t open_ns, std::initializer_list<std::tuple<double, double, double>> rows) {
  LiveBar bar;
  bar.open_ns = open_ns;
  bar.end_ns = open_ns + 60 * kSec;
  bar.instrument = btc();
  bar.open = d(65000.1);
  bar.high = d(65001);
  bar.low = d(64999.5);
  bar.close = d(65000.9);
  bar.trades = 7;
  for (auto [p, b, a] : rows) {
    FootprintLevel& l = bar.levels.at_or_insert(d(p));
    l.bid_volume = d(b);
    l.ask_volume = d(a);
  }
  return bar;
}

TEST(BuildFootprintExport, EmptyDocumentAndRowHeights) {
  struct Case {
    std::uint32_t rows;
    const char* want;
  } cases[] = {
      {0, R"({"instrument":"unknown","native_tick":0.1,"display_tick":0.1,"aggregation":1,"source":"live","bars":[]})"},
      {10, R"({"instrument":"unknown","native_tick":0.1,"display_tick":1.0,"aggregation":10,"source":"live","bars":[]})"},
      {3, R"({"instrument":"unknown","native_tick":0.1,"display_tick":0.3,"aggregation":3,"source":"live","bars":[]})"},
  };
  // display_tick is native_tick times the row count, with 0 treated as 1, and aggregation records
  // that count.
  for (const auto& c : cases)
    EXPECT_EQ(footprint_text(build_footprint_export(std::vector<LiveBar>{}, c.rows)), c.want) << c.rows;
}

TEST(BuildFootprintExport, WritesBarsWithRowsMarksAndValueArea) {
  // Rows at 65000.1 and 65000.9 fall into 65000.0 at rows 10; 65001.0 starts the next row.
  std::vector<LiveBar> bars = {
      bar_at(60 * kSec, {{65000.1, 0.5, 0}, {65000.9, 0, 0}, {65001.0, 0, 1.5}, {65002.0, 0.25, 0.000001}}),
      bar_at(-1'500'000'000, {}),
  };
  // At rows 10 the display rows are 1.0 tall. Volume sums every bid and ask (2.250001), and delta
  // is ask minus bid (1.500001 - 0.75). 65001.0 is a buy imbalance because its 1.5 ask is three
  // times the 0.5 bid below, and it is the point of control. The value area takes 65000.0 below
  // (0.5) over 65002.0 above (0.250001). t is whole seconds, so -1.5 s prints as -1. A bar without
  // rows gets no poc or value area.
  const std::string text = footprint_text(build_footprint_export(bars, 10));
  EXPECT_EQ(text,
            R"({"instrument":"binance-usdm:BTCUSDT","native_tick":0.1,"display_tick":1.0,"aggregation":10,)"
            R"("source":"live","bars":[)"
            R"({"t":60,"o":65000.1,"h":65001.0,"l":64999.5,"c":65000.9,"trades":7,"volume":2.250001,)"
            R"("delta":0.750001,"levels":[{"p":65000.0,"b":0.5,"a":0.0},{"p":65001.0,"b":0.0,"a":1.5,"imb":"buy"},)"
            R"({"p":65002.0,"b":0.25,"a":1e-6}],"poc":65001.0,"val":65000.0,"vah":65001.0},)"
            R"({"t":-1,"o":65000.1,"h":65001.0,"l":64999.5,"c":65000.9,"trades":7,"volume":0.0,"delta":0.0,"levels":[]}]})");
}

TEST(FootprintDoc, TypedWritingEqualsTheDocumentModelPath) {
  // A live export, and a static export with foreign values: an integer price, a bar with an
  // unknown key order, extra keys after the analysis, marks, a non-object element.
  const std::string foreign = R"({
    "instrument": "binance-usdm:BTCUSDT", "native_tick": 0.1, "display_tick": 1.0,
    "aggregation": 10, "source": "export", "venues": [{"id": "x", "n": 1e-7}],
    "bars": [
      {"t": 60, "o": 1.5, "h": 2.0, "l": 1.0, "c": 2.5e16, "trades": 3, "volume": 1.0, "delta": -1.0,
       "levels": [{"p": 1.0, "b": 0.5, "a": 0.5, "imb": "sell", "stacked": true}],
       "archived": true, "poc": 1.0, "val": 1.0, "vah": 1.0, "note": "kept"},
      {"t": 120, "o": 65000, "h": 2.0, "l": 1.0, "c": 1.0, "trades": 1, "volume": 1.0, "delta": 0.0, "levels": []},
      {"o": 1.0, "t": 180},
      {"t": 240.0, "o": 1.0},
      [1, 2],
      {"t": 300, "o": 1.0, "h": 1.0, "l": 1.0, "c": 1.0, "trades": 0, "volume": 0.0, "delta": 0.0,
       "levels": [{"p": 1.0, "a": 0.5, "b": 0.5}]}
    ],
    "tail": {"x": [true, null, -0.0]}
  })";
  std::vector<LiveBar> bars = {bar_at(0, {{1, 2, 3}, {1.1, 0, 9}}), bar_at(60 * kSec, {})};
  // The four documents are a built export, the foreign text, a document that is not an object, and
  // one whose bars is not an array.
  const FootprintDoc docs[] = {
      build_footprint_export(bars, 1),
      FootprintDoc::from_json(parse(foreign)),
      FootprintDoc::from_json(parse(R"([1, 2])")),
      FootprintDoc::from_json(parse(R"({"bars": {}})")),
  };
  for (const auto& doc : docs) {
    // The typed writer must produce the same text as converting the document model to Json and
    // writing that.
    EXPECT_EQ(footprint_text(doc), to_json_text(doc.to_json()));
    // Reading the text back gives the same document again.
    EXPECT_EQ(footprint_text(FootprintDoc::from_json(parse(footprint_text(doc)))), footprint_text(doc));
  }
  // The first bar, despite its extra keys, still reads as an FpBar, while the bars at index 1 and
  // 5 are kept as Json.
  const FootprintDoc& f = docs[1];
  ASSERT_TRUE(f.has_bars());
  EXPECT_TRUE(std::holds_alternative<FpBar>(f.bars()[0]));
  EXPECT_TRUE(std::holds_alternative<Json>(f.bars()[1]));  // integer "o"
  EXPECT_TRUE(std::holds_alternative<Json>(f.bars()[5]));  // level keys out of order
  EXPECT_FALSE(docs[3].has_bars());
}

TEST(JsonDecimalField, ReadsThePrintedTextBack) {
  const Json j = parse(R"({"a": 0.00001, "b": 0.000001, "c": 1e-10, "d": 2.5e16, "e": 0.1234567891,
                          "f": 65000.0, "g": 5, "h": "1.5", "i": -0.000003, "k": 1.5e-9, "l": 9e18})");
  struct Case {
    const char* key;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"a", 10000},          {"b", 1000},  // an exponent form that is a whole count of 1e-9 reads
      {"c", std::nullopt},   {"d", std::nullopt}, {"e", std::nullopt},
      {"f", 65000'000000000}, {"g", 5'000000000}, {"h", std::nullopt},
      {"i", -3000},          {"k", std::nullopt}, {"l", std::nullopt},
      {"missing", std::nullopt},
  };
  // json_decimal_field reads a number as an exact count of 1e-9 units. It returns nothing when the
  // value is not whole at that scale (1e-10, 1.5e-9, ten decimals) or too large for int64 (2.5e16
  // is 2.5e25 units). It also returns nothing for a string or a missing key. Integers read too,
  // with 5 giving 5e9.
  for (const auto& c : cases) {
    auto got = json_decimal_field(j, c.key);
    if (c.want) {
      ASSERT_TRUE(got) << c.key;
      EXPECT_EQ(got->units, *c.want) << c.key;
    } else {
      EXPECT_FALSE(got) << c.key;
    }
  }
  EXPECT_FALSE(json_decimal_field(parse("[1]"), "a"));
  // Exponent texts of any size end at once.
  EXPECT_EQ(decimal_from_number_text("0e-2000000000")->units, 0);
  EXPECT_EQ(decimal_from_number_text("-0.0e2000000000")->units, 0);
  EXPECT_FALSE(decimal_from_number_text("1e-2000000000"));
  EXPECT_FALSE(decimal_from_number_text("1e2000000000"));
  EXPECT_EQ(decimal_from_number_text("2.5e-7")->units, 250);
  // An exponent carries one sign at most: a second one is not read as the opposite direction.
  for (const char* text : {"1e--5", "1e+-5", "1e-+5", "1e++5", "1e-", "1e"})
    EXPECT_FALSE(decimal_from_number_text(text)) << text;
}

TEST(JsonDecimalField, ExactCountAgreesWithThePrintedNumber) {
  std::mt19937_64 rng(7);
  const std::int64_t limit = std::int64_t{1} << 52;
  for (int i = 0; i < 20000; ++i) {
    // Counts within 2^52 are exact in a double, so turning each into an FpNumber and back must
    // give the same count through both decimal_of_double and fp_decimal.
    std::int64_t c = static_cast<std::int64_t>(rng() % (2 * static_cast<std::uint64_t>(limit) + 1)) - limit;
    if (i % 4 == 0) c %= 100000;  // small counts print in exponent form
    const FpNumber n = FpNumber::of(Decimal{c});
    const auto back = decimal_of_double(n.value);
    ASSERT_TRUE(back) << c;
    ASSERT_EQ(back->units, c);
    ASSERT_EQ(fp_decimal(n), back);
  }
}

}  // namespace
}  // namespace qel
