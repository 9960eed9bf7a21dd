/*
 * Turns htx-swap, kraken-futures and deribit trade frames into Trade values appended to a caller's
 * vector. For htx and deribit, constexpr Field tables wrapped into Records describe each JSON
 * level, and frame::read_record walks them, handing each Nested field to a callback that descends
 * into the next table and finally into a per-row lambda. Kraken futures keeps its trade fields
 * flat beside "feed", so it is walked key by key with the Reader. Every row converts through a
 * shared Rows object, and once it reports failed() later rows are still read but no longer
 * converted. The decode_* functions only pass the matching append function to frame_result or
 * lag_filtered.
 */
#include "ingest/venues/htx_kraken_deribit.h"

#include "ingest/venues/common.h"

namespace qel {
namespace {
using namespace venues;

// Slot order follows this table: f[0] is ch, kept as text for the trade.detail test and the
// instrument, and f[1] is tick, the only field the nested callback descends into.
constexpr Field kHtxFrameFields[] = {
    {"ch", FieldKind::Text, Presence::Optional},
    {"tick", FieldKind::Nested, Presence::Optional},
};
constexpr Record kHtxFrame = frame::make_record("Frame", kHtxFrameFields);

constexpr Field kHtxTickFields[] = {{"data", FieldKind::Nested, Presence::Defaulted}};
constexpr Record kHtxTick = frame::make_record("Tick", kHtxTickFields);

// The row lambda reads slots by position (s[0] id, s[1] ts, s[2] price, s[3] quantity, s[4]
// direction), so reordering this table means reindexing there.
constexpr Field kHtxRowFields[] = {
    {"id", FieldKind::U64, Presence::Required},
    {"ts", FieldKind::I64, Presence::Required},
    {"price", FieldKind::F64, Presence::Required},
    {"quantity", FieldKind::F64, Presence::Required},
    {"direction", FieldKind::OwnedText, Presence::Required},
};
constexpr Record kHtxRow = frame::make_record("Row", kHtxRowFields);

constexpr Field kDeribitFrameFields[] = {{"params", FieldKind::Nested, Presence::Optional}};
constexpr Record kDeribitFrame = frame::make_record("Frame", kDeribitFrameFields);

// params[0] is channel and params[1] is data, which the nested callback reads as the row list.
constexpr Field kDeribitParamsFields[] = {
    {"channel", FieldKind::OwnedText, Presence::Required},
    {"data", FieldKind::Nested, Presence::Defaulted},
};
constexpr Record kDeribitParams = frame::make_record("Params", kDeribitParamsFields);

// Slots by position: s[0] timestamp, s[1] price, s[2] direction, s[3] amount, s[4]
// instrument_name, s[5] trade_seq; trade_seq is the one field whose present flag is checked before
// use.
constexpr Field kDeribitRowFields[] = {
    {"timestamp", FieldKind::I64, Presence::Required},
    {"price", FieldKind::F64, Presence::Required},
    {"direction", FieldKind::OwnedText, Presence::Required},
    {"amount", FieldKind::F64, Presence::Required},
    {"instrument_name", FieldKind::OwnedText, Presence::Required},
    {"trade_seq", FieldKind::U64, Presence::Defaulted},
};
constexpr Record kDeribitRow = frame::make_record("Row", kDeribitRowFields);

// The kraken-futures trade fields, which sit beside "feed" at the top of the frame.
constexpr std::string_view kKrakenKeys[] = {"product_id", "side", "time", "qty", "price", "seq"};
// Indexes into kKrakenKeys, counts and unread; the order must match kKrakenKeys, and
// kKrakenKeyCount sizes the arrays.
enum KrakenKey { kProduct, kSide, kTime, kQty, kPrice, kSeq, kKrakenKeyCount };

// Second dot-separated piece of an htx channel ("market.BTC-USDT.trade.detail" -> "BTC-USDT").
std::string_view second_piece(std::string_view ch) {
  // With no dot the result is empty; with one dot, as in "market.BTC", the second find gives npos
  // and substr(0, npos) keeps the whole rest, "BTC".
  std::size_t a = ch.find('.');
  if (a == std::string_view::npos) return {};
  std::string_view rest = ch.substr(a + 1);
  return rest.substr(0, rest.find('.'));
}

// Prints v with write_plain_float into a local buffer and passes the written prefix to bad_field
// as the field's text.
VenueDecodeError float_field(std::string_view field, double v) {
  char buf[kPlainFloatMax];
  return bad_field(field, std::string_view(buf, write_plain_float(v, buf)));
}

}  // namespace

bool append_htx_swap_trades(std::string_view text, std::int64_t receive_ns,
                            std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[2];
  Slot tick[1];
  // Returns false only when the row's JSON does not match kHtxRow; a conversion failure still
  // returns true, so the rest of the list keeps being read.
  auto row = [&](Reader& rr) {
    Slot s[5];
    if (!frame::read_record(rr, kHtxRow, s)) return false;
    rows.saw_row();
    if (rows.failed()) return true;
    Trade t;
    // Short-circuit order: the first conversion that fails skips the rest and nothing is pushed.
    if (rows.time("ts", s[1].i64, t.exchange_ns) &&
        rows.float_decimal("price", s[2].f64, s[2].nano_units, t.price) &&
        rows.float_size("quantity", s[3].f64, s[3].nano_units, t.size) &&
        rows.side("direction", s[4].text, t.side)) {
      t.trade_id = s[0].u64;
      t.receive_ns = receive_ns;
      rows.push(t);
    }
    return true;
  };
  auto nested = [&](Reader& rr, std::size_t i) {
    // Tick's only nested field is data, read as a list of rows; any other nested field of the
    // frame is skipped as a value.
    if (i == 1) {
      return frame::read_record(rr, kHtxTick, tick,
                                [&](Reader& r2, std::size_t) { return frame::read_list(r2, row); });
    }
    return rr.skip_value();
  };
  // JSON errors, including text after the object, are reported before any channel check.
  if (!frame::read_record(r, kHtxFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // A frame without ch, with a channel lacking "trade.detail", or without tick goes to no_trades
  // whatever its rows held.
  if (!f[0].present || f[0].text.find("trade.detail") == std::string_view::npos || !f[1].present)
    return rows.no_trades();
  // Rows here set no instrument of their own; the channel's second piece is handed to
  // frame_instrument instead.
  return rows.frame_instrument(Venue::HtxSwap, second_piece(f[0].text));
}

bool append_kraken_futures_trades(std::string_view text, std::int64_t receive_ns,
                                  std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  frame::ValueKind kind = frame::ValueKind::Null;
  // Only an object can be a frame; any other first value fails with the type message for struct
  // Frame.
  if (!r.peek(kind)) return rows.json_failed(r);
  if (kind != frame::ValueKind::Object) {
    r.fail_type(kind, "struct Frame");
    return rows.json_failed(r);
  }
  // "feed" is read as it comes. A trade field's first value is read as its type where it
  // stands; one that does not read so is skipped (and checked) like any other value, and only
  // means the frame has no trade, as do a field given twice and a missing one.
  bool feed_seen = false;
  std::string_view feed;
  bool feed_present = false;
  // counts tallies each trade key's occurrences; unread marks a trade key whose first value had
  // the wrong type.
  int counts[kKrakenKeyCount] = {};
  bool unread[kKrakenKeyCount] = {};
  std::string_view product_id, side_text;
  std::int64_t qty_units = Reader::kNotNanoUnits, price_units = Reader::kNotNanoUnits;
  std::int64_t time_ms = 0;
  double qty_v = 0, price_v = 0;
  std::uint64_t seq = 0;
  bool more = false;
  if (!r.enter_object(more)) return rows.json_failed(r);
  Reader::Key key;
  while (more) {
    if (!r.read_key(key)) return rows.json_failed(r);
    if (key == "feed") {
      // A second feed key is a JSON failure, unlike a repeated trade key, which only means no
      // trades.
      if (feed_seen) {
        r.fail(frame::ErrorCode::DuplicateField, "feed");
        return rows.json_failed(r);
      }
      feed_seen = true;
      frame::ValueKind k = frame::ValueKind::Null;
      if (!r.peek(k)) return rows.json_failed(r);
      // A null feed is skipped and leaves feed_present false, so the frame ends in no_trades.
      if (k == frame::ValueKind::Null) {
        if (!r.skip_value()) return rows.json_failed(r);
      } else {
        if (!r.read_owned_text(feed)) return rows.json_failed(r);
        feed_present = true;
      }
    } else {
      int which = -1;
      for (int i = 0; i < kKrakenKeyCount; ++i) {
        if (key == kKrakenKeys[i]) {
          which = i;
          break;
        }
      }
      bool read = false;
      // Only a key's first occurrence is read; later ones still raise the count so the check after
      // the loop can see the duplicate.
      if (which >= 0 && ++counts[which] == 1) {
        // On a type mismatch the reader returns to the value's start, so skip_value below consumes
        // and syntax-checks it.
        Reader::Mark m = r.mark();
        switch (which) {
          case kProduct: read = r.read_owned_text(product_id); break;
          case kSide: read = r.read_owned_text(side_text); break;
          case kTime: read = r.read_i64(time_ms); break;
          case kQty: read = r.read_f64(qty_v, qty_units); break;
          case kPrice: read = r.read_f64(price_v, price_units); break;
          default: read = r.read_u64(seq); break;
        }
        if (!read) {
          r.rewind(m);
          unread[which] = true;
        }
      }
      if (!read && !r.skip_value()) return rows.json_failed(r);
    }
    if (!r.object_next(more)) return rows.json_failed(r);
  }
  if (!r.finish()) return rows.json_failed(r);
  if (!feed_present || feed != "trade") return rows.no_trades();
  for (int i = 0; i < kKrakenKeyCount; ++i) {
    // Only seq may be missing, leaving trade_id 0. Example: feed "trade" with two price keys gives
    // counts[kPrice] == 2, so no trades.
    if (counts[i] > 1 || (counts[i] == 0 && i != kSeq) || unread[i]) return rows.no_trades();
  }
  Trade t;
  if (rows.instrument(Venue::KrakenFutures, product_id, t.instrument) &&
      rows.time("time", time_ms, t.exchange_ns) &&
      rows.float_decimal("price", price_v, price_units, t.price) &&
      rows.float_size("qty", qty_v, qty_units, t.size) && rows.side("side", side_text, t.side)) {
    t.trade_id = seq;
    t.receive_ns = receive_ns;
    rows.push(t);
  }
  return rows.finish();
}

bool append_deribit_trades(std::string_view text, std::int64_t receive_ns,
                           std::vector<Trade>& out, VenueDecodeError* error) noexcept {
  Rows rows(text, receive_ns, out, error);
  Reader r(text);
  Slot f[1];
  Slot params[2];
  auto row = [&](Reader& rr) {
    Slot s[6];
    if (!frame::read_record(rr, kDeribitRow, s)) return false;
    // After an earlier conversion failure the row is only syntax-checked, never converted.
    if (rows.failed()) return true;
    Trade t;
    if (!rows.float_decimal("price", s[1].f64, s[1].nano_units, t.price) ||
        !rows.instrument(Venue::Deribit, s[4].text, t.instrument) ||
        !rows.time("timestamp", s[0].i64, t.exchange_ns))
      return true;
    // Size is amount divided by the decoded price: price 50000 (units 50000e9) and amount 10 give
    // 10 / 50000 = 0.0002, stored as 200000 nano units.
    double p = static_cast<double>(t.price.units) / 1e9;
    double amount = s[3].f64;
    // A zero or negative price would divide by zero or flip the sign, and a non-finite amount
    // cannot be scaled; both report amount as the bad field.
    if (!(p > 0) || !std::isfinite(amount)) {
      rows.fail(float_field("amount", amount));
      return true;
    }
    t.size = Decimal{round_saturating_i64((amount / p) * 1e9)};
    // A negative amount yields a negative size, which is refused the same way.
    if (t.size.units < 0) {
      rows.fail(float_field("amount", amount));
      return true;
    }
    if (!rows.side("direction", s[2].text, t.side)) return true;
    t.trade_id = s[5].present ? s[5].u64 : 0;
    t.receive_ns = receive_ns;
    rows.push(t);
    return true;
  };
  // The frame's only nested field is params and params' only one is data, so the index is not
  // checked.
  auto nested = [&](Reader& rr, std::size_t) {
    return frame::read_record(rr, kDeribitParams, params,
                              [&](Reader& r2, std::size_t) { return frame::read_list(r2, row); });
  };
  if (!frame::read_record(r, kDeribitFrame, f, nested) || !r.finish()) return rows.json_failed(r);
  // The presence test comes first, so params is only looked at when it was read; a channel not
  // starting with "trades." ends in no_trades.
  if (!f[0].present || !params[0].text.starts_with("trades.")) return rows.no_trades();
  return rows.finish();
}

Expected<std::vector<Trade>, VenueDecodeError> decode_htx_swap_frame(std::string_view frame,
                                                                     std::int64_t receive_ns) noexcept {
  return frame_result<append_htx_swap_trades>(frame, receive_ns);
}
void decode_trades_htx_swap(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_htx_swap_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_kraken_futures_frame(
    std::string_view frame, std::int64_t receive_ns) noexcept {
  return frame_result<append_kraken_futures_trades>(frame, receive_ns);
}
void decode_trades_kraken_futures(std::string_view frame, std::int64_t receive_ns,
                                  std::vector<Trade>& out) noexcept {
  lag_filtered<append_kraken_futures_trades>(frame, receive_ns, out);
}
Expected<std::vector<Trade>, VenueDecodeError> decode_deribit_frame(std::string_view frame,
                                                                    std::int64_t receive_ns) noexcept {
  return frame_result<append_deribit_trades>(frame, receive_ns);
}
void decode_trades_deribit(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  lag_filtered<append_deribit_trades>(frame, receive_ns, out);
}

}  // namespace qel
