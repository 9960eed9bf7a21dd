/*
 * Table cases for the Gate futures, MEXC and BingX frame decoders, each a one-spot edit of a base
 * frame paired with the trades it should yield or the error kind it should fail with. Gate rows
 * give a signed contract count whose sign is the side, and create_time_ms as a fractional number.
 * MEXC accepts data as one row object, a list of rows or an array-form row, and uses a synthetic
 * id unless i is given. BingX ids are hash_trade_id of the row's fields joined as text.
 */
#include "ingest/venues/gate_mexc_bingx.h"

#include "ingest/conversions.h"
#include "venue_cases.h"

namespace qel::test {
namespace {

using K = VenueDecodeErrorKind;
constexpr std::int64_t kT = 1'700'000'000'000'000'000;

TEST(GateFutures, Frames) {
  const std::string b =
      R"({"time":1,"channel":"futures.trades","event":"update","result":[{"size":-3,"id":42,"create_time":1700000000,"create_time_ms":1700000000123.9,"price":"65000.5","contract":"BTC_USDT"}]})";
  // size -3 is a sell of 3 at 100'000 per contract, giving 300'000. create_time_ms 1700000000123.9
  // drops its fraction, giving kT plus 123 ms.
  const Want sell{kT + 123'000'000, 65'000'500'000'000, 300'000, 42, "BTC_USDT", Side::Sell};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  // Expected buy at a given scaled size, used for the zero and positive contract counts.
  auto buy = [&](std::int64_t size) { return Want{kT + 123'000'000, 65'000'500'000'000, size, 42, "BTC_USDT", Side::Buy}; };
  // Rows are decoded only when event is update, but result must still read as a list, so an object
  // under another event is a JSON error. Time -1.9 truncates toward zero to -1 ms. Time 1e20 ms
  // does not fit as nanoseconds, and -1e30 saturates and then fails the same way.
  check_cases(decode_gate_futures_frame, Venue::GateFutures, {
      {"negative size is a sell of the magnitude", b, {sell}},
      {"size 5 is a buy", with(R"("size":-3)", R"("size":5)"), {buy(500'000)}},
      {"size 0 is a buy of 0", with(R"("size":-3)", R"("size":0)"), {buy(0)}},
      {"size -0 is a buy", with(R"("size":-3)", R"("size":-0.0)"), {buy(0)}},
      {"other event with a list", with(R"("event":"update")", R"("event":"subscribe")"), {}},
      {"other event with an object", R"({"channel":"futures.trades","event":"subscribe","result":{"status":"success"}})", {}, fails(K::Json)},
      {"update with an empty result", R"({"channel":"futures.trades","event":"update","result":[]})", {}},
      {"id as string", with(R"("id":42)", R"("id":"42")"), {}, fails(K::Json)},
      {"negative id", with(R"("id":42)", R"("id":-42)"), {}, fails(K::Json)},
      {"id 1.0", with(R"("id":42)", R"("id":1.0)"), {}, fails(K::Json)},
      {"result null fails", R"({"channel":"futures.trades","event":"update","result":null})", {}, fails(K::Json)},
      {"negative time truncated toward zero", with("1700000000123.9", "-1.9"), {{-1'000'000, 65'000'500'000'000, 300'000, 42, "BTC_USDT", Side::Sell}}},
      {"time out of range", with("1700000000123.9", "1e20"), {}, fails(K::TimeOutOfRange)},
      {"time far below saturates and fails", with("1700000000123.9", "-1e30"), {}, fails(K::TimeOutOfRange)},
      {"escaped contract", with(R"("BTC_USDT")", R"("BTC\u005fUSDT")"), {}, fails(K::Json)},
      {"channel null", with(R"("channel":"futures.trades")", R"("channel":null)"), {}},
  });
}

TEST(Mexc, Frames) {
  const std::string row = R"({"p":65000.5,"v":12,"T":1,"O":1,"M":1,"t":1700000000123})";
  const std::string b = R"({"channel":"push.deal","data":)" + row + R"(,"symbol":"BTC_USDT","ts":1})";
  // v 12 gives 1'200'000, the same 100'000 per unit as Gate, and T 1 is a buy. With no i, the id
  // is synthetic from t, p, v and T, as sell2 shows.
  const Want w{kT + 123'000'000, 65'000'500'000'000, 1'200'000, 8'479'934'723'444'501'419ULL, "BTC_USDT", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want id123 = w;
  id123.id = 5'003'431'119'771'845'851ULL;
  Want sell2 = w;
  sell2.side = Side::Sell;
  sell2.size = 200'000;
  // With v -2 and T 2, the size is 2 × 100'000 and the side comes from T, while the synthetic id
  // takes v with its sign.
  sell2.id = synthetic_trade_id(std::int64_t{1700000000123}, 65000.5, -2.0, std::int64_t{2});
  // T must read as a small unsigned number: 256 and -1 are JSON errors, and 3 is a bad field.
  // Other channels are skipped, but the whole frame must still parse, and channel must be text and
  // appear once. An empty i falls back to the synthetic id, while null i fails.
  check_cases(decode_mexc_frame, Venue::Mexc, {
      {"one row object", b, {w}},
      {"a list of rows", with(row, "[" + row + "," + row + "]"), {w, w}},
      {"a row in array form", with(row, "[65000.5,12,1,1700000000123]"), {w}},
      {"data null", with(row, "null"), {}},
      {"no data", R"({"channel":"push.deal","symbol":"BTC_USDT"})", {}},
      {"other channel skips the second pass", R"({"channel":"push.depth","data":"anything","symbol":5})", {}},
      {"other channel still must read", R"({"channel":"push.depth","data":[1,]})", {}, fails(K::Json)},
      {"data fits no shape", with(row, R"("x")"), {}, fails(K::Json)},
      {"T 3 fails", with(R"("T":1)", R"("T":3)"), {}, fails(K::BadField)},
      {"T 256 does not read", with(R"("T":1)", R"("T":256)"), {}, fails(K::Json)},
      {"T -1 does not read", with(R"("T":1)", R"("T":-1)"), {}, fails(K::Json)},
      {"i null fails", with(R"("O":1)", R"("i":null)"), {}, fails(K::Json)},
      {"i text hashed", with(R"("O":1)", R"("i":"123")"), {id123}},
      {"empty i gives the synthetic id", with(R"("O":1)", R"("i":"")"), {w}},
      {"price with ten fraction digits", with("65000.5", "65000.0000000001"), {}, fails(K::BadDecimal)},
      {"v -2 is a size of its magnitude", with(R"("v":12,"T":1)", R"("v":-2,"T":2)"), {sell2}},
      {"no symbol with a row", with(R"(,"symbol":"BTC_USDT")", ""), {}, fails(K::BadSymbol)},
      {"t out of range", with("1700000000123", "9223372036855"), {}, fails(K::TimeOutOfRange)},
      {"repeated channel", with(R"("channel":"push.deal")", R"("channel":"push.deal","channel":"x")"), {}, fails(K::Json)},
      {"channel not a text", R"({"channel":1,"data":[]})", {}, fails(K::Json)},
      {"array frame, head only", R"(["push.deal"])", {}},
      {"array frame longer than the head", R"(["push.deal","BTC_USDT"])", {}, fails(K::Json)},
  });
}

TEST(Bingx, Frames) {
  const std::string b =
      R"({"code":0,"dataType":"BTC-USDT@trade","data":[{"q":"0.012","p":"65000.5","T":1700000000123,"m":true,"s":"BTC-USDT"}]})";
  // m true is a sell. The id hashes T, p, q and m written one after another, as buy.id shows for m
  // false.
  const Want w{kT + 123'000'000, 65'000'500'000'000, 12'000'000, 1'633'034'574'290'236'372ULL, "BTC-USDT", Side::Sell};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want buy = w;
  buy.side = Side::Buy;
  buy.id = hash_trade_id("170000000012365000.50.012false");
  // dataType must end in exactly @trade, case included, and the text before it can be anything.
  // Data null yields nothing, but an object fails. One row with a bad price fails the whole frame,
  // so the valid first row is not emitted.
  check_cases(decode_bingx_frame, Venue::Bingx, {
      {"trade row", b, {w}},
      {"@trade alone", with("BTC-USDT@trade", "@trade"), {w}},
      {"depth stream", with("BTC-USDT@trade", "BTC-USDT@depth5"), {}},
      {"@Trade in other case", with("BTC-USDT@trade", "BTC-USDT@Trade"), {}},
      {"m false is a buy", with(R"("m":true)", R"("m":false)"), {buy}},
      {"p as number", with(R"("p":"65000.5")", R"("p":65000.5)"), {}, fails(K::Json)},
      {"data null", R"({"dataType":"BTC-USDT@trade","data":null})", {}},
      {"data object fails", R"({"dataType":"BTC-USDT@trade","data":{}})", {}, fails(K::Json)},
      {"negative size refused", with(R"("q":"0.012")", R"("q":"-0.012")"), {}, fails(K::BadField)},
      {"second row bad fails the first too", with("}]}", R"(},{"q":"1","p":"x","T":1,"m":true,"s":"A"}]})"), {}, fails(K::BadDecimal)},
  });
}

}  // namespace
}  // namespace qel::test
