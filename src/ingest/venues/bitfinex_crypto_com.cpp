/*
 * Turns bitfinex and crypto-com trade frames into Trade values appended to the caller's vector. A
 * Rows object records where the trades go and keeps the first row failure. The bitfinex frame is
 * walked by hand with the Reader in one pass and yields at most one trade. Crypto-com frames are
 * read through nested record schemas (Frame, then ResultBlock, then a list of Row), and their
 * callbacks convert each row as it is read. Every append function ends in a Rows outcome:
 * json_failed, no_trades, finish or frame_instrument.
 */
#include "ingest/venues/bitfinex_crypto_com.h"

#include "ingest/venues/common.h"

namespace qel {
namespace {
using namespace venues;

constexpr Field kCryptoFrameFields[] = {{"result", FieldKind::Nested, Presence::Optional}};
constexpr Record kCryptoFrame = frame::make_record("Frame", kCryptoFrameFields);

// Slots in this order: result[0] channel, result[1] instrument_name, result[2] data; the code
// indexes by position, so reordering the fields changes their meaning.
constexpr Field kCryptoResultFields[] = {
    {"channel", FieldKind::Text, Presence::Defaulted},
    {"instrument_name", FieldKind::Text, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kCryptoResult = frame::make_record("ResultBlock", kCryptoResultFields);

// Row slots: s[0] price, s[1] quantity, s[2] side, s[3] time in ms, s[4] the "d" text that is
// hashed into the trade id.
constexpr Field kCryptoRowFields[] = {
    {"p", FieldKind::Text, Presence::Required}, {"q", FieldKind::Text, Presence::Required},
    {"s", FieldKind::Text, Presence::Required}, {"t", FieldKind::I64, Presence::Required},
    {"d", FieldKind::Text, Presence::Defaulted},
};
constexpr Record kCryptoRow = frame::make_record("Row", kCryptoRowFields);

// Every bitfinex trade is of the one feed the stream carries; the frame does not name it.
constexpr std::string_view kBitfinexSymbol = "tBTCF0:USTF0";

std::string_view text_or_empty(const Slot& s) { return s.present ? s.text : std::string_view{}; }

}  // namespace

bool append_bitfinex_trades(std::string_view text, std::int64_t receive_ns,
                            std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  frame::ValueKind kind = frame::ValueKind::Null;
  if (!r.peek(kind)) return rows.json_failed(r);
  // A frame that is not an array must still read to its end, so malformed text fails, but it
  // carries no trade.
  if (kind != frame::ValueKind::Array) {
    if (!r.skip_value() || !r.finish()) return rows.json_failed(r);
    return rows.no_trades();
  }
  // One pass: element 1 must be the string "te" and element 2 the trade array, whose first four
  // numbers are taken as they go by; everything else is skipped (but checked).
  static constexpr std::string_view kNames[4] = {"id", "ms", "amount", "price"};
  static constexpr std::string_view kIndex[4] = {"element 0", "element 1", "element 2", "element 3"};
  double v[4] = {};
  std::int64_t units[4] = {};  // their exact counts of 1e-9, when the reading gave them
  // number[i] stays false when position i is missing or not a number; the check after the loop
  // turns that into a failure.
  bool number[4] = {};
  bool te = false, trade = false;
  bool more = false;
  if (!r.enter_array(more)) return rows.json_failed(r);
  for (std::size_t count = 0; more; ++count) {
    frame::ValueKind k = frame::ValueKind::Null;
    if (!r.peek(k)) return rows.json_failed(r);
    // Example: [17, "te", [401, 1000, -0.5, 30000]] sets te on element 1, then reads element 2
    // into v = {401, 1000, -0.5, 30000}, which gives a Sell of 0.5 at 30000 with id 401. Any other
    // word leaves te false, so element 2 is skipped.
    if (count == 1 && k == frame::ValueKind::String) {
      std::string_view word;
      if (!r.read_owned_text(word)) return rows.json_failed(r);
      te = word == "te";
    } else if (count == 2 && te && k == frame::ValueKind::Array) {
      trade = true;
      bool inner = false;
      if (!r.enter_array(inner)) return rows.json_failed(r);
      for (std::size_t i = 0; inner; ++i) {
        frame::ValueKind e = frame::ValueKind::Null;
        if (!r.peek(e)) return rows.json_failed(r);
        if (i < 4 && e == frame::ValueKind::Number) {
          if (!r.read_f64(v[i], units[i])) return rows.json_failed(r);
          number[i] = true;
        } else if (!r.skip_value()) {
          return rows.json_failed(r);
        }
        if (!r.array_next(inner)) return rows.json_failed(r);
      }
    } else if (!r.skip_value()) {
      return rows.json_failed(r);
    }
    if (!r.array_next(more)) return rows.json_failed(r);
  }
  if (!r.finish()) return rows.json_failed(r);
  if (!trade) return rows.no_trades();
  // This order decides which missing value is reported: amount, then ms, price, id. If ms and
  // price are both strings, the failure names "ms".
  for (std::size_t i : {2u, 1u, 3u, 0u}) {
    if (!number[i]) {
      rows.fail(bad_field(kNames[i], kIndex[i]));
      return rows.finish();
    }
  }
  Trade t;
  // Time, price and size are converted in that order, and the first failure is kept. The size
  // drops the amount's sign in both the float and its exact units, but leaves the kNotNanoUnits
  // marker unchanged: -0.5 read with units -500000000 becomes size units 500000000.
  if (!rows.time("ms", saturating_trunc_i64(v[1]), t.exchange_ns) ||
      !rows.float_decimal("price", v[3], units[3], t.price) ||
      !rows.float_decimal("amount", std::fabs(v[2]),
                          units[2] == Reader::kNotNanoUnits ? units[2] : std::abs(units[2]),
                          t.size))
    return rows.finish();
  // The amount's sign is the side; zero counts as Buy.
  t.side = v[2] < 0 ? Side::Sell : Side::Buy;
  t.trade_id = saturating_trunc_u64(v[0]);
  // The symbol is fixed, so its instrument is made once, on the first trade decoded, and shared by
  // every later call.
  static const Instrument kInstrument = *make_instrument(Venue::Bitfinex, kBitfinexSymbol);
  t.instrument = kInstrument;
  t.receive_ns = receive_ns;
  rows.push(t);
  return true;
}

bool append_crypto_com_trades(std::string_view text, std::int64_t receive_ns,
                              std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[1];
  Slot result[3];
  // Returns false only when the row does not read as a record, which fails the frame. After an
  // earlier row failure, the row is still read but not converted.
  auto row = [&](Reader& rr) {
    Slot s[5];
    if (!frame::read_record(rr, kCryptoRow, s)) return false;
    rows.saw_row();
    if (rows.failed()) return true;
    Trade t;
    if (rows.time("t", s[3].i64, t.exchange_ns) && rows.price("p", s[0].text, t.price) &&
        rows.size("q", s[1].text, t.size) && rows.side("s", s[2].text, t.side)) {
      t.trade_id = hash_trade_id(text_or_empty(s[4]));
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) {
    return frame::read_record(rr, kCryptoResult, result,
                              [&](Reader& r2, std::size_t) { return frame::read_list(r2, row); });
  };
  if (!frame::read_record(r, kCryptoFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // Trades converted before the channel is known are discarded when the channel is not "trade".
  if (!f[0].present || text_or_empty(result[0]) != "trade") return rows.no_trades();
  // Stamps instrument_name on every trade; with no rows it only reports finish.
  return rows.frame_instrument(Venue::CryptoCom, text_or_empty(result[1]));
}

Expected<std::vector<Trade>, VenueDecodeError> decode_bitfinex_frame(std::string_view frame,
                                                                     std::int64_t receive_ns) noexcept {
  return frame_result<append_bitfinex_trades>(frame, receive_ns);
}
void decode_trades_bitfinex(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_bitfinex_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_crypto_com_frame(
    std::string_view frame, std::int64_t receive_ns) noexcept {
  return frame_result<append_crypto_com_trades>(frame, receive_ns);
}
void decode_trades_crypto_com(std::string_view frame, std::int64_t receive_ns,
                              std::vector<Trade>& out) noexcept {
  lag_filtered<append_crypto_com_trades>(frame, receive_ns, out);
}

}  // namespace qel
