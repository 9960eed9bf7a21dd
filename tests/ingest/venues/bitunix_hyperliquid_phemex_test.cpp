/*
 * Table cases for the Bitunix, Hyperliquid and Phemex frame decoders, each an edit of one base
 * frame paired with the trades it should yield or the error kind it should fail with. Bitunix
 * gives ISO-8601 text times and no trade id, so the expected id comes from synthetic_trade_id over
 * the row's time, price, size and side text. Hyperliquid rows carry a one-letter side and a
 * numeric tid. Phemex rows are four-element arrays whose first value is a nanosecond time, which
 * also serves as the id.
 */
#include "ingest/venues/bitunix_hyperliquid_phemex.h"

#include "ingest/conversions.h"
#include "venue_cases.h"

namespace qel::test {
namespace {

using K = VenueDecodeErrorKind;
constexpr std::int64_t kT = 1'700'000'000'000'000'000;

TEST(Bitunix, Frames) {
  const std::string b =
      R"({"ch":"trade","symbol":"BTCUSDT","ts":1,"data":[{"t":"2024-01-02T03:04:05.678Z","p":"42000.1","v":"0.5","s":"buy"}]})";
  // The time 2024-01-02T03:04:05.678Z is 1'704'164'645'678'000'000 ns since the epoch, and price
  // and size scale to 1e9 per unit.
  const Want w{1'704'164'645'678'000'000, 42'000'100'000'000, 500'000'000, 4'007'974'036'001'706'019ULL, "BTCUSDT", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  // Builds the expected trade for another side word. The id changes with it because the side text
  // is one of the hashed inputs.
  auto side = [&](const char* word, Side s) {
    Want x = w;
    x.side = s;
    x.id = synthetic_trade_id(std::string_view("2024-01-02T03:04:05.678Z"), std::string_view("42000.1"),
                              std::string_view("0.5"), std::string_view(word));
    return x;
  };
  Want offset = w;
  // 03:04:05.678+08:00 is eight hours earlier in UTC than the same clock time with Z, so 8 ×
  // 3'600'000'000'000 ns come off. The id hashes the time text as written, offset included.
  offset.exchange_ns -= 8 * 3'600'000'000'000LL;
  offset.id = synthetic_trade_id(std::string_view("2024-01-02T03:04:05.678+08:00"), std::string_view("42000.1"),
                                 std::string_view("0.5"), std::string_view("buy"));
  // Side words match without regard to case, as BUY and Ask show, but long fails. The case with ch
  // after data shows that ch is found wherever it sits and the rows are read in a second pass.
  // Under another ch that pass is skipped, so even data null passes there.
  check_cases(decode_bitunix_frame, Venue::Bitunix, {
      {"trade row", b, {w}},
      {"offset time is moved to UTC", with("05.678Z", "05.678+08:00"), {offset}},
      {"space for T", with("2024-01-02T03", "2024-01-02 03"), {}, fails(K::TimeOutOfRange)},
      {"other ch skips the second pass", R"({"ch":"depth","data":"x"})", {}},
      {"data null fails", R"({"ch":"trade","symbol":"BTCUSDT","data":null})", {}, fails(K::Json)},
      {"data null under another ch", R"({"ch":"depth","data":null})", {}},
      {"ch after the rows", R"({"symbol":"BTCUSDT","data":[{"t":"2024-01-02T03:04:05.678Z","p":"42000.1","v":"0.5","s":"buy"}],"ch":"trade"})", {w}},
      {"no data", R"({"ch":"trade","symbol":"BTCUSDT"})", {}},
      {"BUY", with(R"("s":"buy")", R"("s":"BUY")"), {side("BUY", Side::Buy)}},
      {"Ask", with(R"("s":"buy")", R"("s":"Ask")"), {side("Ask", Side::Sell)}},
      {"long fails", with(R"("s":"buy")", R"("s":"long")"), {}, fails(K::BadField)},
      {"no symbol with a row", with(R"("symbol":"BTCUSDT",)", ""), {}, fails(K::BadSymbol)},
      {"negative size refused", with(R"("v":"0.5")", R"("v":"-0.5")"), {}, fails(K::BadField)},
  });
}

TEST(Hyperliquid, Frames) {
  const std::string b =
      R"({"channel":"trades","data":[{"coin":"BTC","side":"B","px":"65000.5","sz":"0.01","time":1700000000000,"hash":"0xab","tid":77,"users":["a","b"]}]})";
  // tid 77 is used as the id directly, and px and sz scale to 1e9 per unit.
  const Want w{kT, 65'000'500'000'000, 10'000'000, 77, "BTC", Side::Buy};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want sell = w;
  sell.side = Side::Sell;
  Want no_tid = w;
  no_tid.id = 0;
  // Only the capital letters B, A and S are sides; lowercase letters, whole words and empty text
  // fail. Data is read as rows whatever the channel, so object data under l2Book is a JSON error,
  // while a frame without data yields nothing.
  check_cases(decode_hyperliquid_frame, Venue::Hyperliquid, {
      {"B buy", b, {w}},
      {"A sell", with(R"("side":"B")", R"("side":"A")"), {sell}},
      {"S sell", with(R"("side":"B")", R"("side":"S")"), {sell}},
      {"b fails", with(R"("side":"B")", R"("side":"b")"), {}, fails(K::BadField)},
      {"Buy fails", with(R"("side":"B")", R"("side":"Buy")"), {}, fails(K::BadField)},
      {"no tid", with(R"(,"tid":77)", ""), {no_tid}},
      {"time 1.5", with("1700000000000", "1.5"), {}, fails(K::Json)},
      {"other channel with object data fails", R"({"channel":"l2Book","data":{"coin":"BTC"}})", {}, fails(K::Json)},
      {"other channel without data", R"({"channel":"subscriptionResponse"})", {}},
      {"negative size refused", with(R"("sz":"0.01")", R"("sz":"-0.01")"), {}, fails(K::BadField)},
      {"tid null fails", with(R"("tid":77)", R"("tid":null)"), {}, fails(K::Json)},
      {"data null fails", R"({"channel":"trades","data":null})", {}, fails(K::Json)},
      {"empty side fails", with(R"("side":"B")", R"("side":"")"), {}, fails(K::BadField)},
  });
}

TEST(Phemex, Frames) {
  const std::string b =
      R"({"sequence":1,"symbol":"BTCUSDT","trades_p":[[1700000000123456789,"Sell","65000.5","0.01"]],"type":"incremental"})";
  // Phemex time is already in nanoseconds, but 1700000000123456789 comes back as ...768. That is
  // the nearest value a double holds at this size, where doubles are 256 apart. The id is that
  // same time.
  const Want w{1'700'000'000'123'456'768, 65'000'500'000'000, 10'000'000, 1'700'000'000'123'456'768ULL, "BTCUSDT", Side::Sell};
  auto with = [&](const std::string& from, const std::string& to) { return sub(b, from, to); };
  Want neg = w;
  // Time -5.9 truncates to -5 ns, and the id is its magnitude, 5.
  neg.exchange_ns = -5;
  neg.id = 5;
  // A type of exactly snapshot is skipped, while Snapshot or no type at all is read. An escaped
  // side word is decoded before matching. Times beyond the int64 range saturate to INT64_MAX or
  // INT64_MIN, and the id for INT64_MIN is 1 << 63, its magnitude as unsigned.
  check_cases(decode_phemex_frame, Venue::Phemex, {
      {"row", b, {w}},
      {"snapshot", with("incremental", "snapshot"), {}},
      {"Snapshot in other case is read", with("incremental", "Snapshot"), {w}},
      {"no type", with(R"(,"type":"incremental")", ""), {w}},
      {"no symbol", with(R"("symbol":"BTCUSDT",)", ""), {}},
      {"time as string", with("1700000000123456789", R"("1700000000123456789")"), {}, fails(K::Json)},
      {"five values", with(R"("0.01"])", R"("0.01","x"])"), {}, fails(K::Json)},
      {"three values", with(R"(,"0.01"])", "]"), {}, fails(K::Json)},
      {"escaped side word", with(R"("Sell")", R"("S\u0065ll")"), {w}},
      {"negative time gives its magnitude as id", with("1700000000123456789", "-5.9"), {neg}},
      {"trades_p null fails", with(R"([[1700000000123456789,"Sell","65000.5","0.01"]])", "null"), {}, fails(K::Json)},
      {"negative size refused", with(R"("0.01")", R"("-0.01")"), {}, fails(K::BadField)},
      {"unknown side", with(R"("Sell")", R"("Short")"), {}, fails(K::BadField)},
      {"time beyond i64 saturates", with("1700000000123456789", "1e30"),
       {{INT64_MAX, 65'000'500'000'000, 10'000'000, static_cast<std::uint64_t>(INT64_MAX), "BTCUSDT", Side::Sell}}},
      {"time below i64 saturates", with("1700000000123456789", "-1e30"),
       {{INT64_MIN, 65'000'500'000'000, 10'000'000, 1ULL << 63, "BTCUSDT", Side::Sell}}},
  });
}

}  // namespace
}  // namespace qel::test
