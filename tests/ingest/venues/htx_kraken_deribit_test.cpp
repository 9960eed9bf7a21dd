/*
 * Table cases for the HTX swap, Kraken futures and Deribit frame decoders, each a one-spot edit of
 * a base frame paired with the trades it should yield or the error kind it should fail with. HTX
 * rows sit under tick.data, and the symbol is cut from ch. A Kraken futures frame is a single flat
 * trade object selected by its feed field. Deribit rows sit under params.data, with a size derived
 * from amount and price. Expected prices and sizes are integers at 1e9 per unit, and times are
 * nanoseconds.
 */
#include "ingest/venues/htx_kraken_deribit.h"

#include "venue_cases.h"

namespace qel::test {
namespace {

using K = VenueDecodeErrorKind;
constexpr std::int64_t kT = 1'700'000'000'000'000'000;

TEST(HtxSwap, Frames) {
  const std::string b =
      R"({"ch":"market.BTC-USDT.trade.detail","ts":1,"tick":{"id":1,"ts":1,"data":[{"amount":1,"ts":1700000000000,"id":123,"price":65000.5,"quantity":0.01,"direction":"buy","trade_turnover":650}]}})";
  // quantity 0.01, not amount, gives the size 10'000'000, and the row's id 123 is the id.
  const Want w{kT, 65'000'500'000'000, 10'000'000, 123, "BTC-USDT", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want sell = w;
  sell.side = Side::Sell;
  // The symbol is the text between market. and the next dot, so market.. gives an empty one, which
  // fails only when a row needs it. Time 10000000000000 ms is 1e19 ns, above INT64_MAX, so it is
  // out of range. Direction matches without regard to case and its escapes are decoded, but an
  // escaped ch is a JSON error.
  check_cases(decode_htx_swap_frame, Venue::HtxSwap, {
      {"row", b, {w}},
      {"no ch", with(R"("ch":"market.BTC-USDT.trade.detail",)", ""), {}},
      {"other channel", with("trade.detail", "depth.step0"), {}},
      {"no tick", R"({"ch":"market.BTC-USDT.trade.detail","ts":1})", {}},
      {"tick without data", R"({"ch":"market.BTC-USDT.trade.detail","tick":{"id":1}})", {}},
      {"tick null", R"({"ch":"market.BTC-USDT.trade.detail","tick":null})", {}},
      {"ch null", with(R"("ch":"market.BTC-USDT.trade.detail")", R"("ch":null)"), {}},
      {"SELL", with(R"("buy")", R"("SELL")"), {sell}},
      {"escaped direction", with(R"("buy")", R"("s\u0065ll")"), {sell}},
      {"unknown direction", with(R"("buy")", R"("up")"), {}, fails(K::BadField)},
      {"quantity 1e-10", with("0.01", "1e-10"), {}, fails(K::BadDecimal)},
      {"empty symbol with a row", with("market.BTC-USDT.", "market.."), {}, fails(K::BadSymbol)},
      {"empty symbol without rows", R"({"ch":"market..trade.detail","tick":{"data":[]}})", {}},
      {"id as string", with(R"("id":123)", R"("id":"123")"), {}, fails(K::Json)},
      {"ts with fraction", with("1700000000000", "1700000000000.5"), {}, fails(K::Json)},
      {"escaped ch", with("market.BTC", "m\\u0061rket.BTC"), {}, fails(K::Json)},
      {"time out of range", with("1700000000000", "10000000000000"), {}, fails(K::TimeOutOfRange)},
      {"negative size refused", with("0.01", "-0.01"), {}, fails(K::BadField)},
  });
}

TEST(KrakenFutures, Frames) {
  const std::string b =
      R"({"feed":"trade","product_id":"PF_XBTUSD","uid":"x","side":"sell","type":"fill","seq":12,"time":1700000000000,"qty":0.5,"price":65000,"extra":[{"a":null}]})";
  // seq 12 becomes the id, and qty 0.5 becomes the size, 500'000'000.
  const Want w{kT, 65'000'000'000'000, 500'000'000, 12, "PF_XBTUSD", Side::Sell};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want no_seq = w;
  no_seq.id = 0;
  // Only a feed of exactly trade is decoded, with its fields in any order. A field of the wrong
  // type, a negative or null seq, or a field given twice, even through an escaped key, yields no
  // trade and no error. A frame the reader cannot parse, including qty 1e999 or a bad escape, is a
  // JSON error, as are an array frame and a repeated or non-text feed. A missing seq gives id 0.
  check_cases(decode_kraken_futures_frame, Venue::KrakenFutures, {
      {"trade", b, {w}},
      {"fields before feed", R"({"qty":0.5,"price":65000,"time":1700000000000,"side":"sell","product_id":"PF_XBTUSD","seq":12,"feed":"trade"})", {w}},
      {"feed in other case", with(R"("feed":"trade")", R"("feed":"TRADE")"), {}},
      {"feed trade_snapshot", with(R"("feed":"trade")", R"("feed":"trade_snapshot")"), {}},
      {"trade feed without fields", R"({"feed":"trade","event":"subscribed"})", {}},
      {"price as string", with("65000", R"("65000")"), {}},
      {"time with fraction", with("1700000000000", "1700000000000.5"), {}},
      {"negative seq", with(R"("seq":12)", R"("seq":-12)"), {}},
      {"null seq", with(R"("seq":12)", R"("seq":null)"), {}},
      {"repeated qty", with(R"("qty":0.5)", R"("qty":0.5,"qty":0.5)"), {}},
      {"no seq", with(R"("seq":12,)", ""), {no_seq}},
      {"escaped key matches", with(R"("price":65000)", R"("pr\u0069ce":65000)"), {w}},
      {"escaped key repeats a field", with(R"("price":65000)", R"("price":65000,"pr\u0069ce":65000)"), {}},
      {"array frame", R"(["trade"])", {}, fails(K::Json)},
      {"repeated feed", with(R"("feed":"trade")", R"("feed":"trade","feed":"trade")"), {}, fails(K::Json)},
      {"feed not text", with(R"("feed":"trade")", R"("feed":5)"), {}, fails(K::Json)},
      {"feed null", with(R"("feed":"trade")", R"("feed":null)"), {}},
      {"broken json elsewhere", with(R"("uid":"x")", R"("uid":x)"), {}, fails(K::Json)},
      {"overflowing qty breaks the frame", with(R"("qty":0.5)", R"("qty":1e999)"), {}, fails(K::Json)},
      {"bad escape in product breaks the frame", with("\"PF_XBTUSD\"", R"("PF_\qXBTUSD")"), {}, fails(K::Json)},
      {"escaped product", with("\"PF_XBTUSD\"", R"("PF_\u0058BTUSD")"), {w}},
      {"object as price", with("65000", R"({"a":[1]})"), {}},
      {"other product", with("PF_XBTUSD", "PF_ETHUSD"), {{kT, 65'000'000'000'000, 500'000'000, 12, "PF_ETHUSD", Side::Sell}}},
      {"negative size refused", with(R"("qty":0.5)", R"("qty":-0.5)"), {}, fails(K::BadField)},
      {"time out of range", with("1700000000000", "10000000000000"), {}, fails(K::TimeOutOfRange)},
  });
}

TEST(Deribit, Frames) {
  const std::string b =
      R"({"jsonrpc":"2.0","method":"subscription","params":{"channel":"trades.BTC-PERPETUAL.raw","data":[{"trade_seq":9,"trade_id":"x","timestamp":1700000000000,"tick_direction":0,"price":50000,"mark_price":1,"instrument_name":"BTC-PERPETUAL","index_price":1,"direction":"buy","amount":10}]}})";
  // Size is amount divided by price: 10 / 50000 = 0.0002, that is 200'000 at 1e9 per unit.
  // trade_seq 9 is the id.
  const Want w{kT, 50'000'000'000'000, 200'000, 9, "BTC-PERPETUAL", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want no_seq = w;
  no_seq.id = 0;
  // A price of 0 or below is a bad field, since the size divides by it. The channel must begin
  // with trades and a dot. 0.00025 / 50000 is 5e-9, giving size 5. With price 1 and amount 1e300,
  // the size saturates at INT64_MAX instead of failing.
  check_cases(decode_deribit_frame, Venue::Deribit, {
      {"amount / price", b, {w}},
      {"amount -10 refused", with(R"("amount":10)", R"("amount":-10)"), {}, fails(K::BadField)},
      {"params without channel", R"({"params":{"data":[]}})", {}, fails(K::Json)},
      {"no params", R"({"jsonrpc":"2.0","id":1,"result":["trades.BTC-PERPETUAL.raw"]})", {}},
      {"other channel", with("trades.BTC", "book.BTC"), {}},
      {"channel trades without its dot", with("trades.BTC-PERPETUAL.raw", "trades"), {}},
      {"price 0", with(R"("price":50000)", R"("price":0)"), {}, fails(K::BadField)},
      {"price below 0", with(R"("price":50000)", R"("price":-1)"), {}, fails(K::BadField)},
      {"no trade_seq", with(R"("trade_seq":9,)", ""), {no_seq}},
      {"row instrument", with(R"("instrument_name":"BTC-PERPETUAL")", R"("instrument_name":"BTC-27DEC24")"),
       {{kT, 50'000'000'000'000, 200'000, 9, "BTC-27DEC24", Side::Buy}}},
      {"rounded half away from zero", with(R"("amount":10)", R"("amount":0.00025)"), {{kT, 50'000'000'000'000, 5, 9, "BTC-PERPETUAL", Side::Buy}}},
      {"time out of range", with("1700000000000", "10000000000000"), {}, fails(K::TimeOutOfRange)},
      {"size saturates", sub(with(R"("price":50000)", R"("price":1)"), R"("amount":10)", R"("amount":1e300)"),
       {{kT, 1'000'000'000, INT64_MAX, 9, "BTC-PERPETUAL", Side::Buy}}},
  });
}

}  // namespace
}  // namespace qel::test
