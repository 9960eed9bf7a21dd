/*
 * Decodes trade frames from Binance USD-M and Bybit linear in table-driven cases. Each case starts
 * from one well-formed base frame, replaces one piece of it with sub, and lists the trades the
 * frame should yield and, where given, the error kind it should fail with. Expected prices and
 * sizes are integers at 1e9 per unit, and times are nanoseconds. The two callback tests instead
 * call the decode_trades_* entry points, which take a receive time and append to a caller's
 * vector, and they check only how many trades end up there.
 */
#include "ingest/venues/binance_bybit.h"

#include "ingest/conversions.h"
#include "venue_cases.h"

namespace qel::test {
namespace {

using K = VenueDecodeErrorKind;
// 1700000000000 ms times 1'000'000, the nanosecond value every millisecond timestamp in the base
// frames should decode to.
constexpr std::int64_t kT = 1'700'000'000'000'000'000;

TEST(BinanceUsdm, Frames) {
  const std::string b =
      R"({"e":"trade","E":1700000000100,"T":1700000000000,"s":"BTCUSDT","t":42,"p":"65000.5","q":"0.010","X":"MARKET","m":true})";
  // Price 65000.5 becomes 65'000'500'000'000 and q 0.010 becomes 10'000'000, both at 1e9 per unit,
  // and m true maps to a sell.
  const Want sell{kT, 65'000'500'000'000, 10'000'000, 42, "BTCUSDT", Side::Sell};
  // Returns the base frame with the text from replaced by to, so each case below differs from b in
  // one spot only.
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  // X is refused only when it is exactly NA; na, null or no X still decode. Of the zero cases,
  // only p and q both written as plain 0 are refused, while 0.0 and 0.0 pass. The out-of-range
  // cases work because 9223372036855 ms times 1e6 is 9'223'372'036'855'000'000 ns, just above
  // INT64_MAX. A trailing CR LF is accepted, but any other trailing text is a JSON error.
  check_cases(decode_binance_usdm_frame, Venue::BinanceUsdm, {
      {"trade event", b, {sell}},
      {"m false is a buy", with(R"("m":true)", R"("m":false)"), {{kT, 65'000'500'000'000, 10'000'000, 42, "BTCUSDT", Side::Buy}}},
      {"X NA refused", with("MARKET", "NA"), {}, fails(K::Rejected)},
      {"X na kept", with("MARKET", "na"), {sell}},
      {"X null kept", with(R"("MARKET")", "null"), {sell}},
      {"no X kept", with(R"("X":"MARKET",)", ""), {sell}},
      {"p and q both 0 refused", with(R"("p":"65000.5","q":"0.010")", R"("p":"0","q":"0")"), {}, fails(K::Rejected)},
      {"p 0 with a size kept", with(R"("p":"65000.5","q":"0.010")", R"("p":"0","q":"0.001")"), {{kT, 0, 1'000'000, 42, "BTCUSDT", Side::Sell}}},
      {"0.0 and 0.0 kept", with(R"("p":"65000.5","q":"0.010")", R"("p":"0.0","q":"0.0")"), {{kT, 0, 0, 42, "BTCUSDT", Side::Sell}}},
      {"T as string", with(R"("T":1700000000000)", R"("T":"1700000000000")"), {}, fails(K::Json)},
      {"T with fraction", with(R"("T":1700000000000)", R"("T":1700000000000.0)"), {}, fails(K::Json)},
      {"T with exponent", with(R"("T":1700000000000)", R"("T":17e11)"), {}, fails(K::Json)},
      {"negative t", with(R"("t":42)", R"("t":-42)"), {}, fails(K::Json)},
      {"m as string", with(R"("m":true)", R"("m":"true")"), {}, fails(K::Json)},
      {"E out of range", with("1700000000100", "9223372036855"), {}, fails(K::TimeOutOfRange)},
      {"T out of range", with("1700000000000", "9223372036855"), {}, fails(K::TimeOutOfRange)},
      {"trade one level deeper", R"({"stream":"x","data":)" + b + "}", {}, fails(K::Json)},
      {"subscription answer", R"({"result":null,"id":1})", {}, fails(K::Json)},
      {"duplicate p", with(R"("p":"65000.5")", R"("p":"65000.5","p":"1")"), {}, fails(K::Json)},
      {"negative size refused", with(R"("q":"0.010")", R"("q":"-0.010")"), {}, fails(K::BadField)},
      {"price not plain", with(R"("p":"65000.5")", R"("p":"6.5e4")"), {}, fails(K::BadDecimal)},
      {"symbol with a space", with(R"("s":"BTCUSDT")", R"("s":"BTC USDT")"), {}, fails(K::BadSymbol)},
      {"trailing line break", b + "\r\n", {sell}},
      {"trailing garbage", b + " x", {}, fails(K::Json)},
  });
}

TEST(BinanceUsdm, CallbackKeepsOldTrades) {
  std::string frame =
      R"({"E":1,"T":1700000000000,"s":"BTCUSDT","t":1,"p":"1","q":"1","m":false})";
  std::vector<Trade> out;
  // The receive time is one hour after T, yet the trade is still appended, so this callback drops
  // no Binance trade for its age.
  decode_trades_binance_usdm(frame, kT + 3'600'000'000'000, out);
  EXPECT_EQ(out.size(), 1u);
  // A subscription answer does not decode to a trade, and the vector keeps the trade from the
  // first call instead of being cleared.
  decode_trades_binance_usdm(R"({"result":null,"id":1})", kT, out);
  EXPECT_EQ(out.size(), 1u);
}

TEST(BybitLinear, Frames) {
  const std::string row1 =
      R"({"T":1700000000000,"s":"BTCUSDT","S":"Buy","v":"0.001","p":"65000.1","L":"PlusTick","i":"abc-1","BT":false})";
  const std::string row2 = R"({"T":1700000000001,"s":"BTCUSDT","S":"Sell","v":"0.5","p":"65000.2","i":"123"})";
  const std::string b =
      R"({"topic":"publicTrade.BTCUSDT","type":"snapshot","ts":1,"data":[)" + row1 + "," + row2 + "]}";
  // Bybit ids are text, so the expected id is hash_trade_id of i. Row2's T is one millisecond
  // later, which adds 1'000'000 ns.
  const Want w1{kT, 65'000'100'000'000, 1'000'000, hash_trade_id("abc-1"), "BTCUSDT", Side::Buy};
  const Want w2{kT + 1'000'000, 65'000'200'000'000, 500'000'000, hash_trade_id("123"), "BTCUSDT", Side::Sell};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  // Rows are decoded when topic starts with publicTrade; publicTrad alone is too short. A frame
  // with no topic or another topic yields nothing without error, unless its data holds rows that
  // cannot be read. A bad side in one row yields no trades from any row. Array-form rows give T,
  // s, S, v and p by position and carry no id.
  check_cases(decode_bybit_linear_frame, Venue::BybitLinear, {
      {"two rows in order", b, {w1, w2}},
      {"order-book topic", with("publicTrade.BTCUSDT", "orderbook.50.BTCUSDT"), {}},
      {"first ten letters only", with("publicTrade.BTCUSDT", "publicTrad"), {}},
      {"topic publicTrade alone", with("publicTrade.BTCUSDT", "publicTrade"), {w1, w2}},
      {"no topic", with(R"("topic":"publicTrade.BTCUSDT",)", ""), {}},
      {"unknown side fails every row", with(R"("S":"Sell")", R"("S":"Short")"), {}, fails(K::BadField)},
      {"no i gives id 0", with(R"(,"i":"abc-1")", ""), {{kT, 65'000'100'000'000, 1'000'000, 0, "BTCUSDT", Side::Buy}, w2}},
      {"null i gives id 0", with(R"("i":"abc-1")", R"("i":null)"), {{kT, 65'000'100'000'000, 1'000'000, 0, "BTCUSDT", Side::Buy}, w2}},
      {"trade topic without data", R"({"topic":"publicTrade.BTCUSDT","ts":1})", {}},
      {"data null fails", R"({"topic":"publicTrade.BTCUSDT","data":null})", {}, fails(K::Json)},
      {"rows read under any topic", R"({"topic":"orderbook.1","data":[{"x":1}]})", {}, fails(K::Json)},
      {"pong", R"({"success":true,"ret_msg":"pong","op":"ping"})", {}},
      {"negative size refused", with(R"("v":"0.5")", R"("v":"-0.5")"), {}, fails(K::BadField)},
      {"empty i hashes to the offset basis", with(R"("i":"abc-1")", R"("i":"")"),
       {{kT, 65'000'100'000'000, 1'000'000, 0xcbf29ce484222325ULL, "BTCUSDT", Side::Buy}, w2}},
      {"escaped i", with(R"("i":"abc-1")", R"("i":"abc\u002d1")"), {}, fails(K::Json)},
      {"row in array form without i", R"({"topic":"publicTrade.BTCUSDT","data":[[1700000000000,"BTCUSDT","Buy","0.001","65000.1"]]})",
       {{kT, 65'000'100'000'000, 1'000'000, 0, "BTCUSDT", Side::Buy}}},
      {"row in array form missing p", R"({"topic":"publicTrade.BTCUSDT","data":[[1700000000000,"BTCUSDT","Buy","0.001"]]})", {}, fails(K::Json)},
      {"row symbol used", with(R"("s":"BTCUSDT","S":"Sell")", R"("s":"ETHUSDT","S":"Sell")"),
       {w1, {kT + 1'000'000, 65'000'200'000'000, 500'000'000, hash_trade_id("123"), "ETHUSDT", Side::Sell}}},
  });
}

// With T 1000 ms, that is 1'000'000'000 ns, a receive time up to exactly 60 s later keeps all
// three rows. One nanosecond more drops all of them. A receive time of 0, which is before the
// trade, keeps them.
TEST(BybitLinear, CallbackDropsLateTradesOnly) {
  // Rows 59.999999999 s, 60 s and 60.000000001 s old.
  std::string frame = R"({"topic":"publicTrade.BTCUSDT","data":[)"
                      R"({"T":1000,"s":"A","S":"b","v":"1","p":"1","i":"x"},)"
                      R"({"T":1000,"s":"B","S":"b","v":"1","p":"1","i":"x"},)"
                      R"({"T":1000,"s":"C","S":"b","v":"1","p":"1","i":"x"}]})";
  // All rows share T; the receive time decides the age, so check each boundary in turn.
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {1'000'000'000 + 59'999'999'999, 3}, {1'000'000'000 + 60'000'000'000, 3},
      {1'000'000'000 + 60'000'000'001, 0}, {0, 3}};
  for (auto [receive, kept] : cases) {
    std::vector<Trade> out(1);  // the callback appends after what is there
    decode_trades_bybit_linear(frame, receive, out);
    EXPECT_EQ(out.size(), 1 + kept) << receive;
  }
  std::vector<Trade> out;
  // The second row lacks most fields, so the whole frame fails, and even the well-formed first row
  // is not appended.
  decode_trades_bybit_linear(R"({"topic":"publicTrade.X","data":[{"T":1000,"s":"A","S":"b","v":"1","p":"1"},{"T":1}]})",
                             1'000'000'000, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qel::test
