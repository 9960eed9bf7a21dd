/*
 * Table tests for the OKX, BloFin and Bitget trade frame decoders. Each venue has one base frame,
 * and every case is either that frame or a variant made by one text substitution. check_cases
 * decodes each frame with the shared receive time. It then compares every decoded trade field by
 * field, or compares the failure kind. The expected numbers show the scaling: ms timestamps become
 * ns, prices become 1e-9 units, and sizes are multiplied by a per-venue contract factor before
 * that scaling.
 */
#include "ingest/venues/okx_blofin_bitget.h"

#include "ingest/conversions.h"
#include "venue_cases.h"

namespace qel::test {
namespace {

using K = VenueDecodeErrorKind;
// The base frames' ts of 1700000000000 ms times 1'000'000 gives this nanosecond value.
constexpr std::int64_t kT = 1'700'000'000'000'000'000;

TEST(Okx, Frames) {
  // The base OKX frame holds one trade row; the case variants below are all derived from it.
  const std::string b =
      R"({"arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"data":[{"instId":"BTC-USDT-SWAP","tradeId":"123456","px":"65000.5","sz":"3","side":"sell","ts":"1700000000000","count":"1"}]})";
  // Price 65000.5 × 1e9 gives 65'000'500'000'000. Size "3" ends as 30'000'000, which is 0.03, so
  // OKX counts sizes at 0.01 per contract.
  const Want w{kT, 65'000'500'000'000, 30'000'000, 123456, "BTC-USDT-SWAP", Side::Sell};
  // sub replaces only the first match and fails the test when `from` is absent, so a stale pattern
  // cannot quietly test the base frame.
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want hashed = w;
  // A tradeId that is not all digits cannot be the id itself, so its hash is expected.
  hashed.id = hash_trade_id("12a456");
  // A missing arg.channel is a Json failure, while a null arg or another channel (trades-all too)
  // gives nothing. ts must be a string of digits with an optional sign. "-1000" gives
  // -1'000'000'000 ns. "9223372036854775808" overflows i64 (BadField). "9223372036855" fits i64,
  // but times 1e6 it does not (TimeOutOfRange). A tradeId of 2^64 exceeds u64 and is hashed. An
  // escaped instId fails as Json.
  check_cases(decode_okx_frame, Venue::Okx, {
      {"trade row", b, {w}},
      {"letter in tradeId hashed", with("123456", "12a456"), {hashed}},
      {"subscription answer", R"({"event":"subscribe","arg":{"channel":"trades","instId":"BTC-USDT-SWAP"},"connId":"a"})", {}},
      {"other channel", with(R"("channel":"trades")", R"("channel":"books")"), {}},
      {"channel trades-all", with(R"("channel":"trades")", R"("channel":"trades-all")"), {}},
      {"arg without channel", with(R"("channel":"trades",)", ""), {}, fails(K::Json)},
      {"null arg", R"({"arg":null,"data":[]})", {}},
      {"ts as number", with(R"("ts":"1700000000000")", R"("ts":1700000000000)"), {}, fails(K::Json)},
      {"ts with plus", with(R"("ts":"1700000000000")", R"("ts":"+1700000000000")"), {w}},
      {"ts in exponent form", with(R"("ts":"1700000000000")", R"("ts":"1.7e12")"), {}, fails(K::BadField)},
      {"side Sell", with(R"("side":"sell")", R"("side":"Sell")"), {w}},
      {"side short", with(R"("side":"sell")", R"("side":"short")"), {}, fails(K::BadField)},
      {"negative size refused", with(R"("sz":"3")", R"("sz":"-3")"), {}, fails(K::BadField)},
      {"size not a number", with(R"("sz":"3")", R"("sz":"3x")"), {}, fails(K::BadField)},
      {"data null fails", R"({"arg":{"channel":"trades"},"data":null})", {}, fails(K::Json)},
      {"ts negative reads", with(R"("ts":"1700000000000")", R"("ts":"-1000")"),
       {{-1'000'000'000, 65'000'500'000'000, 30'000'000, 123456, "BTC-USDT-SWAP", Side::Sell}}},
      {"ts empty", with(R"("ts":"1700000000000")", R"("ts":"")"), {}, fails(K::BadField)},
      {"ts beyond i64", with(R"("ts":"1700000000000")", R"("ts":"9223372036854775808")"), {}, fails(K::BadField)},
      {"ts beyond the ns range", with(R"("ts":"1700000000000")", R"("ts":"9223372036855")"), {}, fails(K::TimeOutOfRange)},
      {"tradeId 2^64 hashed", with("123456", "18446744073709551616"),
       {{kT, 65'000'500'000'000, 30'000'000, hash_trade_id("18446744073709551616"), "BTC-USDT-SWAP", Side::Sell}}},
      {"escaped instId", with(R"("instId":"BTC-USDT-SWAP","tradeId")", R"("instId":"BTC\u002dUSDT-SWAP","tradeId")"), {}, fails(K::Json)},
  });
}

TEST(Blofin, Frames) {
  // BloFin rows use price and size keys, and the tradeId "+7" decodes to id 7.
  const std::string b =
      R"({"arg":{"channel":"trades","instId":"BTC-USDT"},"data":[{"instId":"BTC-USDT","tradeId":"+7","price":"65000.5","size":"3","side":"buy","ts":"1700000000000"}]})";
  // Size 3 gives 3'000'000, a factor of 0.001 per contract. Rows with OKX's px and sz keys lack
  // required members and fail as Json.
  check_cases(decode_blofin_frame, Venue::Blofin, {
      {"contract 0.001", b, {{kT, 65'000'500'000'000, 3'000'000, 7, "BTC-USDT", Side::Buy}}},
      {"okx keys are not read", sub(sub(b, R"("price")", R"("px")"), R"("size")", R"("sz")"), {}, fails(K::Json)},
  });
}

TEST(Bitget, Frames) {
  // Bitget's row carries instId "OTHER", but the expected symbol is arg's BTCUSDT.
  const std::string b =
      R"({"action":"snapshot","arg":{"instType":"USDT-FUTURES","channel":"trade","instId":"BTCUSDT"},"data":[{"ts":"1700000000000","price":"65000.5","size":"0.01","side":"buy","tradeId":"123","instId":"OTHER"}],"ts":1})";
  // Even the numeric tradeId "123" is hashed, and size 0.01 gives 10'000'000 with no contract
  // factor.
  const Want w{kT, 65'000'500'000'000, 10'000'000, hash_trade_id("123"), "BTCUSDT", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want no_id = w;
  // A row with no tradeId still decodes, with this fixed id.
  no_id.id = 0xcbf29ce484222325ULL;
  // Only channel "trade" is read: "trades" or a missing arg give nothing, while a null arg fails.
  // ts and side are required. An empty arg.instId fails as BadSymbol before rows are checked, even
  // when a row has a bad side. With no rows, the same frame gives an empty result.
  check_cases(decode_bitget_frame, Venue::Bitget, {
      {"symbol from arg, id hashed", b, {w}},
      {"channel trades", with(R"("channel":"trade")", R"("channel":"trades")"), {}},
      {"no arg", R"({"data":[{"ts":"1","price":"1","size":"1","side":"buy"}]})", {}},
      {"no tradeId", with(R"(,"tradeId":"123")", ""), {no_id}},
      {"no ts", with(R"("ts":"1700000000000",)", ""), {}, fails(K::Json)},
      {"no side", with(R"("side":"buy",)", ""), {}, fails(K::Json)},
      {"empty instId with a row", with(R"("instId":"BTCUSDT")", R"("instId":"")"), {}, fails(K::BadSymbol)},
      {"empty instId before a bad row", sub(with(R"("instId":"BTCUSDT")", R"("instId":"")"), R"("side":"buy")", R"("side":"xx")"), {}, fails(K::BadSymbol)},
      {"empty instId without rows", R"({"arg":{"channel":"trade"},"data":[]})", {}},
      {"arg null fails", R"({"arg":null,"data":[]})", {}, fails(K::Json)},
      {"negative size refused", with(R"("size":"0.01")", R"("size":"-0.01")"), {}, fails(K::BadField)},
  });
}

}  // namespace
}  // namespace qel::test
