/*
 * Runs table cases through the Bitfinex and Crypto.com frame decoders. Each case is a one-spot
 * edit of a base frame, paired with the trades it should yield or the error kind it should fail
 * with. A Bitfinex frame is an array whose second element must be the text te and whose third is a
 * list of at least four numbers: id, milliseconds, signed amount and price. Crypto.com frames
 * carry rows under result.data, and the symbol comes from result.instrument_name.
 */
#include "ingest/venues/bitfinex_crypto_com.h"

#include "ingest/conversions.h"
#include "venue_cases.h"

namespace qel::test {
namespace {

using K = VenueDecodeErrorKind;
constexpr std::int64_t kT = 1'700'000'000'000'000'000;

TEST(Bitfinex, Frames) {
  const std::string b = R"([17470,"te",[1001,1700000000000,0.005,65000.5]])";
  // Amount 0.005 gives size 5'000'000 at 1e9 per unit, and because it is positive the trade is a
  // buy.
  const Want w{kT, 65'000'500'000'000, 5'000'000, 1001, "tBTCF0:USTF0", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  // Copies w with only the id changed, for the cases where the id number is clamped or truncated.
  auto id = [&](std::uint64_t v) { Want x = w; x.id = v; return x; };
  Want sell = w;
  sell.side = Side::Sell;
  // Numbers are truncated toward zero: ms 1700000000000.9 keeps kT, and -1.9 becomes -1 ms, that
  // is -1'000'000 ns. Id 12.7 becomes 12, and -5 becomes 0. A frame whose second element is not
  // exactly te yields nothing without error. The deep case nests 127 more arrays inside the two
  // already open, 129 levels in all, and the reader refuses it as a JSON error.
  check_cases(decode_bitfinex_frame, Venue::Bitfinex, {
      {"trade", b, {w}},
      {"negative amount is a sell", with("0.005", "-0.005"), {sell}},
      {"zero amount is a buy", with("0.005", "-0.0"), {{kT, 65'000'500'000'000, 0, 1001, "tBTCF0:USTF0", Side::Buy}}},
      {"other text", with(R"("te")", R"("tu")"), {}},
      {"escaped te", with(R"("te")", R"("t\u0065")"), {w}},
      {"two elements", R"([17470,"hb"])", {}},
      {"element 1 an array", R"([17470,["te"],[1,2,3,4]])", {}},
      {"an object", R"({"event":"info","version":2})", {}},
      {"three numbers", with(",65000.5]", "]"), {}, fails(K::BadField)},
      {"price as string", with("65000.5", R"("65000.5")"), {}, fails(K::BadField)},
      {"five numbers", with("65000.5]", "65000.5,7]"), {w}},
      {"ms fraction dropped", with("1700000000000", "1700000000000.9"), {w}},
      {"negative ms truncated toward zero", with("1700000000000", "-1.9"), {{-1'000'000, 65'000'500'000'000, 5'000'000, 1001, "tBTCF0:USTF0", Side::Buy}}},
      {"id -5", with("1001", "-5"), {id(0)}},
      {"id 12.7", with("1001", "12.7"), {id(12)}},
      {"amount 1e-10", with("0.005", "1e-10"), {}, fails(K::BadDecimal)},
      {"not json", R"([17470,"te",[1,2,3,4]])" " x", {}, fails(K::Json)},
      {"broken element after the trade", R"([17470,"te",[1001,1700000000000,0.005,65000.5],[1,]])", {}, fails(K::Json)},
      {"values of any kind after the fourth", with("65000.5]", R"(65000.5,{"a":[null]},"x"])"), {w}},
      {"te under another element", R"([17470,"hb","te",[1001,1700000000000,0.005,65000.5]])", {}},
      {"nested too deep", R"([17470,"te",[1001,1700000000000,0.005,65000.5,)" + std::string(127, '[') + std::string(127, ']') + "]]", {}, fails(K::Json)},
  });
}

TEST(CryptoCom, Frames) {
  const std::string b =
      R"({"id":-1,"method":"subscribe","code":0,"result":{"instrument_name":"BTCUSD-PERP","subscription":"trade.BTCUSD-PERP","channel":"trade","data":[{"d":"12345","t":1700000000000,"p":"65000.5","q":"0.0100","s":"BUY","i":"OTHER"}]}})";
  // d is text, so the expected id is hash_trade_id of it, and q 0.0100 gives 10'000'000.
  const Want w{kT, 65'000'500'000'000, 10'000'000, hash_trade_id("12345"), "BTCUSD-PERP", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want no_d = w;
  no_d.id = 0xcbf29ce484222325ULL;
  // Rows are read only when channel is exactly trade. A row without instrument_name fails, while
  // an empty data list does not. p must be an unescaped string, and ten fraction digits are
  // refused. A missing d gives the fixed id set on no_d, but a null d is a JSON error.
  check_cases(decode_crypto_com_frame, Venue::CryptoCom, {
      {"row", b, {w}},
      {"no result", R"({"id":1,"method":"public/heartbeat"})", {}},
      {"result null", R"({"result":null})", {}},
      {"other channel", with(R"("channel":"trade")", R"("channel":"book")"), {}},
      {"channel naming the instrument", with(R"("channel":"trade")", R"("channel":"trade.BTCUSD-PERP")"), {}},
      {"no instrument_name, no rows", R"({"result":{"channel":"trade","data":[]}})", {}},
      {"no instrument_name with a row", with(R"("instrument_name":"BTCUSD-PERP",)", ""), {}, fails(K::BadSymbol)},
      {"p as number", with(R"("p":"65000.5")", R"("p":65000.5)"), {}, fails(K::Json)},
      {"p with ten fraction digits", with(R"("p":"65000.5")", R"("p":"65000.0000000001")"), {}, fails(K::BadDecimal)},
      {"escaped p", with(R"("p":"65000.5")", R"("p":"65000\u002e5")"), {}, fails(K::Json)},
      {"t as text", with("1700000000000", R"("1700000000000")"), {}, fails(K::Json)},
      {"no d", with(R"("d":"12345",)", ""), {no_d}},
      {"d null fails", with(R"("d":"12345")", R"("d":null)"), {}, fails(K::Json)},
      {"data null fails", R"({"result":{"channel":"trade","instrument_name":"BTCUSD-PERP","data":null}})", {}, fails(K::Json)},
      {"unknown side", with(R"("s":"BUY")", R"("s":"X")"), {}, fails(K::BadField)},
      {"negative size refused", with(R"("q":"0.0100")", R"("q":"-0.0100")"), {}, fails(K::BadField)},
  });
}

}  // namespace
}  // namespace qel::test
