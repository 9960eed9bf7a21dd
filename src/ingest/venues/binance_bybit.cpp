/*
 * Decodes Binance USD-M and Bybit linear trade frames into Trade rows, using field tables read by
 * frame::read_record. Each appender first parses the frame. It then converts the read slots
 * through a Rows helper, which records failures and pushes trades into out. Binance sends one
 * trade per frame as a flat record. Bybit wraps a list of rows in a frame whose topic is known
 * only after parsing, so its rows are converted during the parse. The Expected and callback entry
 * points run the same appender.
 */
#include "ingest/venues/binance_bybit.h"

#include "ingest/venues/common.h"

namespace qel {
namespace {
using namespace venues;

// Slot indices follow this order, so f[0] is E and f[7] is X; a missing required key fails the
// whole frame as a JSON failure.
constexpr Field kBinanceFields[] = {
    {"E", FieldKind::I64, Presence::Required},  {"T", FieldKind::I64, Presence::Required},
    {"s", FieldKind::Text, Presence::Required}, {"t", FieldKind::U64, Presence::Required},
    {"p", FieldKind::Text, Presence::Required}, {"q", FieldKind::Text, Presence::Required},
    {"m", FieldKind::Bool, Presence::Required}, {"X", FieldKind::Text, Presence::Optional},
};
constexpr Record kBinance = frame::make_record("RawTrade", kBinanceFields);

constexpr Field kBybitFrameFields[] = {
    {"topic", FieldKind::Text, Presence::Optional},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kBybitFrame = frame::make_record("Frame", kBybitFrameFields);

constexpr Field kBybitRowFields[] = {
    {"T", FieldKind::I64, Presence::Required},  {"s", FieldKind::Text, Presence::Required},
    {"S", FieldKind::Text, Presence::Required}, {"v", FieldKind::Text, Presence::Required},
    {"p", FieldKind::Text, Presence::Required}, {"i", FieldKind::Text, Presence::OptionalDefaulted},
};
constexpr Record kBybitRow = frame::make_record("Row", kBybitRowFields);

}  // namespace

bool append_binance_usdm_trades(std::string_view text, std::int64_t receive_ns,
                                std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[8];
  if (!frame::read_record(r, kBinance, f) || !r.finish()) return rows.json_failed(r);
  // An absent X gives an empty view, which is what rejected receives then.
  std::string_view x = f[7].present ? f[7].text : std::string_view{};
  // A row flagged NA, or with both price and size "0", is rejected without being pushed; the comma
  // operator makes rows.finish() the result.
  if ((f[7].present && x == "NA") || (f[4].text == "0" && f[5].text == "0"))
    return rows.fail(rejected(x)), rows.finish();
  Trade t;
  std::int64_t event_ns;
  if (!rows.time("E", f[0].i64, event_ns) || !rows.instrument(Venue::BinanceUsdm, f[2].text, t.instrument) ||
      !rows.time("T", f[1].i64, t.exchange_ns) || !rows.price("p", f[4].text, t.price) ||
      !rows.size("q", f[5].text, t.size))
    return rows.finish();
  t.receive_ns = receive_ns;
  t.trade_id = f[3].u64;
  t.side = f[6].boolean ? Side::Sell : Side::Buy;
  rows.push(t);
  return true;
}

Expected<std::vector<Trade>, VenueDecodeError> decode_binance_usdm_frame(
    std::string_view frame, std::int64_t receive_ns) noexcept {
  return frame_result<append_binance_usdm_trades>(frame, receive_ns);
}

// No lag filter: every decoded binance-usdm trade is kept, however old.
void decode_trades_binance_usdm(std::string_view frame, std::int64_t receive_ns,
                                std::vector<Trade>& out) noexcept {
  append_binance_usdm_trades(frame, receive_ns, out, nullptr);
}

bool append_bybit_linear_trades(std::string_view text, std::int64_t receive_ns,
                                std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[2];
  auto row = [&](Reader& rr) {
    // Indices follow kBybitRowFields: 0 T, 1 s, 2 S, 3 v, 4 p, 5 i.
    Slot s[6];
    if (!frame::read_record(rr, kBybitRow, s)) return false;
    // Once rows reports a failure, later rows are still parsed, so the JSON stays checked, but
    // none are converted.
    if (rows.failed()) return true;
    Trade t;
    if (rows.instrument(Venue::BybitLinear, s[1].text, t.instrument) &&
        rows.time("T", s[0].i64, t.exchange_ns) && rows.price("p", s[4].text, t.price) &&
        rows.size("v", s[3].text, t.size) && rows.side("S", s[2].text, t.side)) {
      t.receive_ns = receive_ns;
      // An absent or null i leaves the slot not present, so the id is 0.
      t.trade_id = s[5].present ? hash_trade_id(s[5].text) : 0;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) { return frame::read_list(rr, row); };
  if (!frame::read_record(r, kBybitFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // The topic is checked only after the whole frame is read, because data may come before it; by
  // then the rows of data have already gone through row.
  if (!f[0].present || !f[0].text.starts_with("publicTrade")) return rows.no_trades();
  return rows.finish();
}

Expected<std::vector<Trade>, VenueDecodeError> decode_bybit_linear_frame(
    std::string_view frame, std::int64_t receive_ns) noexcept {
  return frame_result<append_bybit_linear_trades>(frame, receive_ns);
}

void decode_trades_bybit_linear(std::string_view frame, std::int64_t receive_ns,
                                std::vector<Trade>& out) noexcept {
  lag_filtered<append_bybit_linear_trades>(frame, receive_ns, out);
}

}  // namespace qel
