/*
 * Decodes bitunix, hyperliquid and phemex trade frames into Trade values appended to the caller's
 * vector. Record schemas drive the read, and their list callbacks convert each row as it is read,
 * while a Rows object keeps the first row failure. After the read, each append function checks the
 * frame's channel or type and ends with json_failed, no_trades, finish or frame_instrument.
 * Hyperliquid names the instrument in each row; bitunix and phemex name it once per frame. Bitunix
 * first tries one pass over an object frame, then falls back to reading the head and the whole
 * frame separately.
 */
#include "ingest/venues/bitunix_hyperliquid_phemex.h"

#include "ingest/venues/common.h"

namespace qel {
namespace {
using namespace venues;

// Holds only the channel. The fallback reads it alone so that a non-trade frame is turned away
// before its rows are converted.
constexpr Field kBitunixHeadFields[] = {{"ch", FieldKind::Text, Presence::Defaulted}};
constexpr Record kBitunixHead = frame::make_record("Head", kBitunixHeadFields);

constexpr Field kBitunixFrameFields[] = {
    {"symbol", FieldKind::Text, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kBitunixFrame = frame::make_record("Frame", kBitunixFrameFields);

// Head and Frame in one record, for the one-pass reading of an object frame.
constexpr Field kBitunixWholeFields[] = {
    {"ch", FieldKind::Text, Presence::Defaulted},
    {"symbol", FieldKind::Text, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
// Slots w[0] ch, w[1] symbol, w[2] data, matching how the one-pass result is indexed below.
constexpr Record kBitunixWhole = frame::make_record("Frame", kBitunixWholeFields);

constexpr Field kBitunixRowFields[] = {
    {"t", FieldKind::Text, Presence::Required}, {"p", FieldKind::Text, Presence::Required},
    {"v", FieldKind::Text, Presence::Required}, {"s", FieldKind::Text, Presence::Required},
};
// Slots s[0] time as ISO 8601 text, s[1] price, s[2] size, s[3] side; all four are required.
constexpr Record kBitunixRow = frame::make_record("Row", kBitunixRowFields);

constexpr Field kHyperFrameFields[] = {
    {"channel", FieldKind::Text, Presence::Optional},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kHyperFrame = frame::make_record("Frame", kHyperFrameFields);

// Slots s[0] coin, s[1] side, s[2] px, s[3] sz, s[4] time in ms, s[5] tid; a missing tid gives
// trade id 0.
constexpr Field kHyperRowFields[] = {
    {"coin", FieldKind::Text, Presence::Required}, {"side", FieldKind::Text, Presence::Required},
    {"px", FieldKind::Text, Presence::Required},   {"sz", FieldKind::Text, Presence::Required},
    {"time", FieldKind::I64, Presence::Required},  {"tid", FieldKind::U64, Presence::Defaulted},
};
constexpr Record kHyperRow = frame::make_record("Row", kHyperRowFields);

// Slots f[0] symbol, f[1] type, f[2] trades_p rows; symbol and type may be absent, which the end
// of append_phemex_trades checks.
constexpr Field kPhemexFrameFields[] = {
    {"symbol", FieldKind::Text, Presence::Optional},
    {"type", FieldKind::Text, Presence::Optional},
    {"trades_p", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kPhemexFrame = frame::make_record("Frame", kPhemexFrameFields);

std::string_view text_or_empty(const Slot& s) { return s.present ? s.text : std::string_view{}; }

// A phemex row: exactly [time_ns (number), side, price, size (strings, escapes allowed)].
bool read_phemex_row(Reader& r, double& time_ns, std::string_view (&texts)[3]) {
  frame::ValueKind k = frame::ValueKind::Null;
  if (!r.peek(k)) return false;
  // Anything but an array fails, naming the expected four-element tuple.
  if (k != frame::ValueKind::Array) return r.fail_type(k, "a tuple of size 4");
  bool more = false;
  if (!r.enter_array(more)) return false;
  // Position 0 is the time as a float, and positions 1 to 3 go to texts[0..2]. A row of three
  // elements fails with length 3.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!more) return r.fail_length(i, "tuple of size 4");
    bool ok = i == 0 ? r.read_f64(time_ns) : r.read_owned_text(texts[i - 1]);
    if (!ok || !r.array_next(more)) return false;
  }
  // Any extra element reports length 5, however many extras there are.
  if (more) return r.fail_length(5, "tuple of size 4");
  return true;
}

}  // namespace

bool append_bitunix_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                           VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  auto row = [&](Reader& rr) {
    Slot s[4];
    if (!frame::read_record(rr, kBitunixRow, s)) return false;
    rows.saw_row();
    // After a failed row, later rows are still read to check the frame's syntax but are not
    // converted.
    if (rows.failed()) return true;
    Trade t;
    // A time that does not parse is reported as out of range with the value 0, not with the text.
    auto ms = parse_iso8601_ms(s[0].text);
    if (!ms) {
      rows.fail(time_out_of_range("t", 0));
      return true;
    }
    if (rows.time("t", *ms, t.exchange_ns) && rows.price("p", s[1].text, t.price) &&
        rows.size("v", s[2].text, t.size) && rows.side("s", s[3].text, t.side)) {
      // There is no id field, so the id is built from the four texts as received.
      t.trade_id = synthetic_trade_id(s[0].text, s[1].text, s[2].text, s[3].text);
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) { return frame::read_list(rr, row); };
  // An object frame that reads as ch, symbol and data at once gives the same outcome as the two
  // passes below in one scan; anything else takes the two passes, which decide what it gives.
  {
    // Rows are converted during this read. If it fails, rollback(0) forgets those trades and any
    // row failure, so the passes below start clean.
    Reader whole(text);
    frame::ValueKind kind = frame::ValueKind::Null;
    Slot w[3];
    if (whole.peek(kind) && kind == frame::ValueKind::Object &&
        frame::read_record(whole, kBitunixWhole, w, nested) && whole.finish()) {
      // When the channel is not a trade channel, the converted rows are discarded.
      if (text_or_empty(w[0]) != "trade") return rows.no_trades();
      return rows.frame_instrument(Venue::Bitunix, text_or_empty(w[1]));
    }
    rows.rollback(0);
  }
  {
    Reader head(text);
    Slot h[1];
    // A read failure here is the frame's error; a non-trade channel stops before any rows are
    // converted.
    if (!frame::read_record(head, kBitunixHead, h) || !head.finish()) return rows.json_failed(head);
    if (text_or_empty(h[0]) != "trade") return rows.no_trades();
  }
  // A third reading, from the start, converts the rows.
  Reader r(text);
  Slot f[2];
  if (!frame::read_record(r, kBitunixFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  return rows.frame_instrument(Venue::Bitunix, text_or_empty(f[0]));
}

bool append_hyperliquid_trades(std::string_view text, std::int64_t receive_ns,
                               std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[2];
  auto row = [&](Reader& rr) {
    Slot s[6];
    if (!frame::read_record(rr, kHyperRow, s)) return false;
    // There is no saw_row call because each row carries its own instrument, so finish at the end
    // is enough.
    if (rows.failed()) return true;
    Trade t;
    std::string_view side = s[1].text;
    // Side codes: B is Buy, A or S is Sell; anything else fails the row and reports the side text.
    if (side == "B") {
      t.side = Side::Buy;
    } else if (side == "A" || side == "S") {
      t.side = Side::Sell;
    } else {
      rows.fail(bad_field("side", side));
      return true;
    }
    // The instrument is checked first, so a refused coin is the failure kept ahead of time, price
    // or size.
    if (rows.instrument(Venue::Hyperliquid, s[0].text, t.instrument) &&
        rows.time("time", s[4].i64, t.exchange_ns) && rows.price("px", s[2].text, t.price) &&
        rows.size("sz", s[3].text, t.size)) {
      t.trade_id = s[5].present ? s[5].u64 : 0;
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) { return frame::read_list(rr, row); };
  if (!frame::read_record(r, kHyperFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // Rows converted from a frame whose channel is missing or not "trades" are discarded.
  if (!f[0].present || f[0].text != "trades") return rows.no_trades();
  return rows.finish();
}

bool append_phemex_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                          VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[3];
  auto row = [&](Reader& rr) {
    // time_ns is already in nanoseconds, so rows.time, which multiplies milliseconds, is not used.
    double time_ns;
    std::string_view texts[3];  // side, price, size
    if (!read_phemex_row(rr, time_ns, texts)) return false;
    rows.saw_row();
    if (rows.failed()) return true;
    Trade t;
    if (rows.price("price", texts[1], t.price) && rows.size("size", texts[2], t.size) &&
        rows.side("side", texts[0], t.side)) {
      t.exchange_ns = saturating_trunc_i64(time_ns);
      // The id is the time's magnitude: -5 becomes 5 through unsigned wrap-around. Rows with the
      // same time get the same id.
      t.trade_id = t.exchange_ns < 0 ? 0 - static_cast<std::uint64_t>(t.exchange_ns)
                                     : static_cast<std::uint64_t>(t.exchange_ns);
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t) { return frame::read_list(rr, row); };
  if (!frame::read_record(r, kPhemexFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // Snapshot frames give no trades even when they hold rows, and so does a frame with no symbol.
  if (f[1].present && f[1].text == "snapshot") return rows.no_trades();
  if (!f[0].present) return rows.no_trades();
  // Stamps the frame's symbol on every trade; the symbol is checked once there is a row.
  return rows.frame_instrument(Venue::Phemex, f[0].text);
}

Expected<std::vector<Trade>, VenueDecodeError> decode_bitunix_frame(std::string_view frame,
                                                                    std::int64_t receive_ns) noexcept {
  // frame_result collects into a fresh vector or gives the failure; lag_filtered appends to the
  // callback's vector and drops late trades.
  return frame_result<append_bitunix_trades>(frame, receive_ns);
}
void decode_trades_bitunix(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_bitunix_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_hyperliquid_frame(
    std::string_view frame, std::int64_t receive_ns) noexcept {
  return frame_result<append_hyperliquid_trades>(frame, receive_ns);
}
void decode_trades_hyperliquid(std::string_view frame, std::int64_t receive_ns,
                               std::vector<Trade>& out) noexcept {
  lag_filtered<append_hyperliquid_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_phemex_frame(std::string_view frame,
                                                                   std::int64_t receive_ns) noexcept {
  return frame_result<append_phemex_trades>(frame, receive_ns);
}
void decode_trades_phemex(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_phemex_trades>(frame, receive_ns, out);
}

}  // namespace qel
