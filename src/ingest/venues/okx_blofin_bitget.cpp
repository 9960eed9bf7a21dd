/*
 * Decodes okx, blofin and bitget trade frames, which share an envelope of an arg object naming the
 * channel and a data list of rows, into Trade values. Okx and blofin differ only in row key names,
 * venue and contract multiplier, so one routine, append_okx_like, is driven by an OkxLike
 * descriptor per venue. Bitget has its own routine because its instrument sits in arg rather than
 * in each row and its trade ids are hashed from text. In each one frame::read_record walks the
 * field tables, the nested callback picks arg (index 0) or the row list, and a row lambda converts
 * through Rows.
 */
#include "ingest/venues/okx_blofin_bitget.h"

#include "ingest/venues/common.h"

namespace qel {
namespace {
using namespace venues;

// f[0] is arg and f[1] is data; only arg's presence is tested after the read.
constexpr Field kEnvelopeFields[] = {
    {"arg", FieldKind::Nested, Presence::Optional},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kEnvelope = frame::make_record("Frame", kEnvelopeFields);

constexpr Field kArgFields[] = {{"channel", FieldKind::Text, Presence::Required}};
constexpr Record kArg = frame::make_record("Arg", kArgFields);

// Every okx row value, numbers included, is read as text; append_okx_like indexes slots in this
// order, so kBlofinRowFields must keep the same order.
constexpr Field kOkxRowFields[] = {
    {"instId", FieldKind::Text, Presence::Required}, {"tradeId", FieldKind::Text, Presence::Required},
    {"px", FieldKind::Text, Presence::Required},     {"sz", FieldKind::Text, Presence::Required},
    {"side", FieldKind::Text, Presence::Required},   {"ts", FieldKind::Text, Presence::Required},
};
constexpr Record kOkxRow = frame::make_record("Row", kOkxRowFields);

constexpr Field kBlofinRowFields[] = {
    {"instId", FieldKind::Text, Presence::Required}, {"tradeId", FieldKind::Text, Presence::Required},
    {"price", FieldKind::Text, Presence::Required},  {"size", FieldKind::Text, Presence::Required},
    {"side", FieldKind::Text, Presence::Required},   {"ts", FieldKind::Text, Presence::Required},
};
constexpr Record kBlofinRow = frame::make_record("Row", kBlofinRowFields);

// Both fields may be absent without a JSON failure; a missing arg or channel later makes the
// channel empty and so yields no trades.
constexpr Field kBitgetFrameFields[] = {
    {"arg", FieldKind::Nested, Presence::Defaulted},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kBitgetFrame = frame::make_record("Frame", kBitgetFrameFields);

constexpr Field kBitgetArgFields[] = {
    {"channel", FieldKind::Text, Presence::Defaulted},
    {"instId", FieldKind::Text, Presence::Defaulted},
};
constexpr Record kBitgetArg = frame::make_record("Arg", kBitgetArgFields);

constexpr Field kBitgetRowFields[] = {
    {"ts", FieldKind::Text, Presence::Required},    {"price", FieldKind::Text, Presence::Required},
    {"size", FieldKind::Text, Presence::Required},  {"side", FieldKind::Text, Presence::Required},
    {"tradeId", FieldKind::Text, Presence::Defaulted},
};
constexpr Record kBitgetRow = frame::make_record("Row", kBitgetRowFields);

// A millisecond time sent as text: "+"/"-" and digits only, then to nanoseconds.
bool text_time(Rows& rows, std::string_view text, std::int64_t& ns) {
  // Text that read_i64_text rejects fails the row with the raw text as the bad ts value; accepted
  // milliseconds go to rows.time for the nanosecond conversion.
  auto ms = read_i64_text(text);
  if (!ms) return rows.fail(bad_field("ts", text));
  return rows.time("ts", *ms, ns);
}

// Per-venue settings for append_okx_like: the row table, the price and size field names given to
// Rows, the venue for instrument lookup, and the multiplier passed to scaled_size.
struct OkxLike {
  const Record* row;
  std::string_view price_key;
  std::string_view size_key;
  Venue venue;
  double contract;
};

bool append_okx_like(const OkxLike& v, std::string_view text, std::int64_t receive_ns,
                     std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[2];
  Slot arg[1];
  auto row = [&](Reader& rr) {
    Slot s[6];
    // A row that does not match the table returns false; conversion failures return true so the
    // list keeps being read.
    if (!frame::read_record(rr, *v.row, s)) return false;
    if (rows.failed()) return true;
    Trade t;
    // Short-circuit order: the first failing conversion skips the rest and nothing is pushed.
    if (rows.price(v.price_key, s[2].text, t.price) &&
        rows.instrument(v.venue, s[0].text, t.instrument) && text_time(rows, s[5].text, t.exchange_ns) &&
        rows.scaled_size(v.size_key, s[3].text, v.contract, t.size) &&
        rows.side("side", s[4].text, t.side)) {
      t.receive_ns = receive_ns;
      t.trade_id = trade_id_from_text(s[1].text);
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t i) {
    if (i == 0) return frame::read_record(rr, kArg, arg);
    return frame::read_list(rr, row);
  };
  if (!frame::read_record(r, kEnvelope, f, nested) || !r.finish()) return rows.json_failed(r);
  // A frame without arg, or whose channel is not exactly "trades", goes to no_trades.
  if (!f[0].present || arg[0].text != "trades") return rows.no_trades();
  return rows.finish();
}

// Contract multipliers handed to scaled_size: okx sz values with 0.01, blofin size values with
// 0.001.
constexpr OkxLike kOkx{&kOkxRow, "px", "sz", Venue::Okx, 0.01};
constexpr OkxLike kBlofin{&kBlofinRow, "price", "size", Venue::Blofin, 0.001};

}  // namespace

bool append_okx_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                       VenueDecodeError* error) noexcept {
  return append_okx_like(kOkx, text, receive_ns, out, error);
}

bool append_blofin_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                          VenueDecodeError* error) noexcept {
  return append_okx_like(kBlofin, text, receive_ns, out, error);
}

bool append_bitget_trades(std::string_view text, std::int64_t receive_ns, std::vector<Trade>& out,
                          VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[2];
  Slot arg[2];
  auto row = [&](Reader& rr) {
    Slot s[5];
    if (!frame::read_record(rr, kBitgetRow, s)) return false;
    // Counted before the failure check, so every matching row is counted even after a failure;
    // like the htx decoder, bitget ends in frame_instrument rather than finish.
    rows.saw_row();
    if (rows.failed()) return true;
    Trade t;
    if (text_time(rows, s[0].text, t.exchange_ns) && rows.price("price", s[1].text, t.price) &&
        rows.size("size", s[2].text, t.size) && rows.side("side", s[3].text, t.side)) {
      t.receive_ns = receive_ns;
      // A missing tradeId is hashed as empty text rather than skipped.
      t.trade_id = hash_trade_id(s[4].present ? s[4].text : std::string_view{});
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t i) {
    if (i == 0) return frame::read_record(rr, kBitgetArg, arg);
    return frame::read_list(rr, row);
  };
  if (!frame::read_record(r, kBitgetFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // The channel counts only when both arg and its channel were present; otherwise it is empty and
  // fails the "trade" test.
  std::string_view channel = f[0].present && arg[0].present ? arg[0].text : std::string_view{};
  if (channel != "trade") return rows.no_trades();
  // Rows set no instrument; arg's instId, or empty text when absent, is handed to
  // frame_instrument.
  return rows.frame_instrument(Venue::Bitget, arg[1].present ? arg[1].text : std::string_view{});
}

Expected<std::vector<Trade>, VenueDecodeError> decode_okx_frame(std::string_view frame,
                                                                std::int64_t receive_ns) noexcept {
  return frame_result<append_okx_trades>(frame, receive_ns);
}
void decode_trades_okx(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_okx_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_blofin_frame(std::string_view frame,
                                                                   std::int64_t receive_ns) noexcept {
  return frame_result<append_blofin_trades>(frame, receive_ns);
}
void decode_trades_blofin(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_blofin_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_bitget_frame(std::string_view frame,
                                                                   std::int64_t receive_ns) noexcept {
  return frame_result<append_bitget_trades>(frame, receive_ns);
}
void decode_trades_bitget(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_bitget_trades>(frame, receive_ns, out);
}

}  // namespace qel
