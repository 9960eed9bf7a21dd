/*
 * Decodes gate futures, mexc and bingx trade frames into Trade values with the same Rows pattern:
 * record schemas whose list callbacks convert rows during the read, then a channel check that
 * keeps or discards them. Gate and mexc give sizes as contract counts, which are scaled by a fixed
 * contract size with the sign dropped. Gate takes the side from that sign, and mexc takes it from
 * a side code. Mexc accepts its data as a list of rows or a single row. Like bitunix, it first
 * tries one pass over an object frame before reading the channel and then the frame. Gate and
 * bingx take the instrument from each row, mexc from the frame.
 */
#include "ingest/venues/gate_mexc_bingx.h"

#include <charconv>

#include "ingest/venues/common.h"

namespace qel {
namespace {
using namespace venues;

// BTC per contract, used to scale a signed contract count into a size.
constexpr double kGateContract = 0.0001;
constexpr double kMexcContract = 0.0001;

constexpr Field kGateFrameFields[] = {
    {"channel", FieldKind::Text, Presence::Optional},
    {"event", FieldKind::Text, Presence::Optional},
    {"result", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kGateFrame = frame::make_record("Frame", kGateFrameFields);

// Slots s[0] id, s[1] size as a signed float count, s[2] create_time_ms as a float, s[3] price
// text, s[4] contract symbol.
constexpr Field kGateRowFields[] = {
    {"id", FieldKind::U64, Presence::Required},
    {"size", FieldKind::F64, Presence::Required},
    {"create_time_ms", FieldKind::F64, Presence::Required},
    {"price", FieldKind::Text, Presence::Required},
    {"contract", FieldKind::Text, Presence::Required},
};
constexpr Record kGateRow = frame::make_record("Row", kGateRowFields);

constexpr Field kMexcHeadFields[] = {{"channel", FieldKind::Text, Presence::Defaulted}};
constexpr Record kMexcHead = frame::make_record("Head", kMexcHeadFields);

// data may be absent; f[1].present then tells the code to give no trades.
constexpr Field kMexcFrameFields[] = {
    {"symbol", FieldKind::Text, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::OptionalDefaulted},
};
constexpr Record kMexcFrame = frame::make_record("Frame", kMexcFrameFields);

// Head and Frame in one record, for the one-pass reading of an object frame.
constexpr Field kMexcWholeFields[] = {
    {"channel", FieldKind::Text, Presence::Defaulted},
    {"symbol", FieldKind::Text, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::OptionalDefaulted},
};
constexpr Record kMexcWhole = frame::make_record("Frame", kMexcWholeFields);

// Slots s[0] price and s[1] size count as floats, s[2] side code, s[3] time in ms, s[4] optional
// id text.
constexpr Field kMexcRowFields[] = {
    {"p", FieldKind::F64, Presence::Required}, {"v", FieldKind::F64, Presence::Required},
    {"T", FieldKind::U8, Presence::Required},  {"t", FieldKind::I64, Presence::Required},
    {"i", FieldKind::Text, Presence::Defaulted},
};
constexpr Record kMexcRow = frame::make_record("Row", kMexcRowFields);

constexpr Field kBingxFrameFields[] = {
    {"dataType", FieldKind::Text, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::OptionalDefaulted},
};
constexpr Record kBingxFrame = frame::make_record("Frame", kBingxFrameFields);

// Slots s[0] price, s[1] quantity, s[2] time in ms, s[3] the m flag (true means Sell), s[4]
// symbol.
constexpr Field kBingxRowFields[] = {
    {"p", FieldKind::Text, Presence::Required}, {"q", FieldKind::Text, Presence::Required},
    {"T", FieldKind::I64, Presence::Required},  {"m", FieldKind::Bool, Presence::Required},
    {"s", FieldKind::Text, Presence::Defaulted},
};
constexpr Record kBingxRow = frame::make_record("Row", kBingxRowFields);

// Contracts of a float count: its magnitude's shortest text read back is the magnitude itself,
// so the size is round(|v| x contract x 1e9), never negative.
Decimal magnitude_size(double v, double contract) {
  // Example: v = -2500 with contract 0.0001 gives 0.25 BTC, so 0.25 × 1e9 rounds to 250000000
  // units. The product is clamped to the int64 range.
  return Decimal{round_saturating_i64((std::fabs(v) * contract) * 1e9)};
}

std::string_view text_or_empty(const Slot& s) { return s.present ? s.text : std::string_view{}; }

}  // namespace

bool append_gate_futures_trades(std::string_view text, std::int64_t receive_ns,
                                std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[3];
  // There is no saw_row call because each row names its own contract, so finish at the end is
  // enough.
  auto row = [&](Reader& rr) {
    Slot s[5];
    if (!frame::read_record(rr, kGateRow, s)) return false;
    if (rows.failed()) return true;
    Trade t;
    // Instrument, time and price are checked in that order, and the first failure is kept. The
    // float time is truncated to whole milliseconds before scaling. The size cannot fail here.
    if (rows.instrument(Venue::GateFutures, s[4].text, t.instrument) &&
        rows.time("create_time_ms", saturating_trunc_i64(s[2].f64), t.exchange_ns) &&
        rows.price("price", s[3].text, t.price)) {
      t.size = magnitude_size(s[1].f64, kGateContract);
      // The count's sign is the side; zero counts as Buy.
      t.side = s[1].f64 < 0 ? Side::Sell : Side::Buy;
      t.trade_id = s[0].u64;
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) { return frame::read_list(rr, row); };
  if (!frame::read_record(r, kGateFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // Both channel "futures.trades" and event "update" are needed; any other frame still reads, but
  // its converted rows are dropped.
  if (!f[0].present || f[0].text != "futures.trades" || !f[1].present || f[1].text != "update")
    return rows.no_trades();
  return rows.finish();
}

bool append_mexc_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                        VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  auto row = [&](Reader& rr) {
    Slot s[5];
    if (!frame::read_record(rr, kMexcRow, s)) return false;
    rows.saw_row();
    if (rows.failed()) return true;
    Trade t;
    // The price keeps the exact 1e-9 units the reader gave; otherwise it is derived from the
    // float.
    if (!rows.time("t", s[3].i64, t.exchange_ns) ||
        !rows.float_decimal("p", s[0].f64, s[0].nano_units, t.price))
      return true;
    t.size = magnitude_size(s[1].f64, kMexcContract);
    // T is 1 for Buy and 2 for Sell; any other code fails the row with the code written in
    // decimal, so 3 is reported as "3".
    if (s[2].u64 == 1) {
      t.side = Side::Buy;
    } else if (s[2].u64 == 2) {
      t.side = Side::Sell;
    } else {
      char code[4];
      auto n = std::to_chars(code, code + sizeof code, s[2].u64).ptr - code;
      rows.fail(bad_field("T", std::string_view(code, static_cast<std::size_t>(n))));
      return true;
    }
    // A non-empty i is hashed into the id; otherwise the id is built from time, price, size and
    // side code.
    std::string_view id = text_or_empty(s[4]);
    t.trade_id = !id.empty() ? hash_trade_id(id)
                             : synthetic_trade_id(s[3].i64, s[0].f64, s[1].f64,
                                                  static_cast<std::int64_t>(s[2].u64));
    t.receive_ns = receive_ns;
    rows.push(t);
    return true;
  };
  // "data": a list of rows, or one row.
  auto nested = [&](Reader& rr, std::size_t) {
    // The list shape is tried first. On failure the reader returns to the mark, and rollback drops
    // any trades and failure that attempt left. A single row is then tried the same way, and
    // NoVariant reports data that is neither shape.
    Reader::Mark m = rr.mark();
    if (frame::read_list(rr, row)) return true;
    rr.rewind(m);
    rows.rollback(0);
    if (row(rr)) return true;
    rr.rewind(m);
    rows.rollback(0);
    return rr.fail(frame::ErrorCode::NoVariant, "data", "Rows");
  };
  // An object frame that reads as channel, symbol and data at once gives the same outcome as the
  // two passes below (which read the channel, then the frame) in one scan. Anything else takes
  // the two passes, which decide what it gives.
  {
    Reader whole(text);
    frame::ValueKind kind = frame::ValueKind::Null;
    Slot w[3];
    if (whole.peek(kind) && kind == frame::ValueKind::Object &&
        frame::read_record(whole, kMexcWhole, w, nested) && whole.finish()) {
      // Needs channel "push.deal" and a data field; otherwise the rows are discarded.
      if (text_or_empty(w[0]) != "push.deal" || !w[2].present) return rows.no_trades();
      return rows.frame_instrument(Venue::Mexc, text_or_empty(w[1]));
    }
    // A failed one-pass read leaves no trades and no failure behind.
    rows.rollback(0);
  }
  {
    Reader head(text);
    Slot h[1];
    // The channel, read alone, turns away a non-trade frame before its rows are converted; a read
    // failure here is the frame's error.
    if (!frame::read_record(head, kMexcHead, h) || !head.finish()) return rows.json_failed(head);
    if (text_or_empty(h[0]) != "push.deal") return rows.no_trades();
  }
  Reader r(text);
  Slot f[2];
  if (!frame::read_record(r, kMexcFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // With no data field, the frame gives no trades.
  if (!f[1].present) return rows.no_trades();
  // Stamps the frame's symbol on every trade; the symbol is checked only once a row has been seen.
  return rows.frame_instrument(Venue::Mexc, text_or_empty(f[0]));
}

bool append_bingx_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                         VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[2];
  auto row = [&](Reader& rr) {
    Slot s[5];
    if (!frame::read_record(rr, kBingxRow, s)) return false;
    if (rows.failed()) return true;
    Trade t;
    // A missing s gives an empty symbol, which is passed to rows.instrument like any other. The
    // instrument is checked first, then time, price and size.
    if (rows.instrument(Venue::Bingx, text_or_empty(s[4]), t.instrument) &&
        rows.time("T", s[2].i64, t.exchange_ns) && rows.price("p", s[0].text, t.price) &&
        rows.size("q", s[1].text, t.size)) {
      // The m flag set means Sell.
      t.side = s[3].boolean ? Side::Sell : Side::Buy;
      // The id is built from the time, the price and quantity texts, and the m flag.
      t.trade_id = synthetic_trade_id(s[2].i64, s[0].text, s[1].text, s[3].boolean);
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) { return frame::read_list(rr, row); };
  if (!frame::read_record(r, kBingxFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // dataType must end in "@trade" and data must be present; otherwise the converted rows are
  // discarded.
  if (!text_or_empty(f[0]).ends_with("@trade") || !f[1].present) return rows.no_trades();
  return rows.finish();
}

Expected<std::vector<Trade>, VenueDecodeError> decode_gate_futures_frame(
    std::string_view frame, std::int64_t receive_ns) noexcept {
  // frame_result collects into a fresh vector or gives the failure; lag_filtered appends to the
  // callback's vector and drops late trades.
  return frame_result<append_gate_futures_trades>(frame, receive_ns);
}
void decode_trades_gate_futures(std::string_view frame, std::int64_t receive_ns,
                                std::vector<Trade>& out) noexcept {
  lag_filtered<append_gate_futures_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_mexc_frame(std::string_view frame,
                                                                 std::int64_t receive_ns) noexcept {
  return frame_result<append_mexc_trades>(frame, receive_ns);
}
void decode_trades_mexc(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_mexc_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_bingx_frame(std::string_view frame,
                                                                  std::int64_t receive_ns) noexcept {
  return frame_result<append_bingx_trades>(frame, receive_ns);
}
void decode_trades_bingx(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_bingx_trades>(frame, receive_ns, out);
}

}  // namespace qel
