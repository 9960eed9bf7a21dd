#pragma once
// Shared plumbing of the venue frame decoders: the row conversions that record the first failure
// of a frame, and the two wrappers every venue's append function gets (frame result, callback).
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "ingest/conversions.h"
#include "ingest/decode_error.h"
#include "ingest/frame/record.h"
#include "ingest/trade.h"

namespace qel::venues {

using frame::Field;
using frame::FieldKind;
using frame::Presence;
using frame::Reader;
using frame::Record;
using frame::Slot;

// Appends a frame's trades to `out`; on failure leaves `out` as it was, fills `*error` when given
// and returns false.
using AppendFn = bool (*)(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out,
                          VenueDecodeError* error) noexcept;

template <AppendFn F>
Expected<std::vector<Trade>, VenueDecodeError> frame_result(std::string_view frame,
                                                            std::int64_t receive_ns) noexcept {
  std::vector<Trade> out;
  VenueDecodeError error;
  if (!F(frame, receive_ns, out, &error)) return unexpected(std::move(error));
  return out;
}

template <AppendFn F>
void lag_filtered(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out) noexcept {
  std::size_t first = out.size();
  if (!F(frame, receive_ns, out, nullptr)) return;
  // Late trades are rare: the frame's trades are only looked at until the first one.
  const Trade* trades = out.data();
  for (std::size_t i = first, n = out.size(); i < n; ++i) {
    if (trade_lag_ns(receive_ns, trades[i].exchange_ns) > MAX_TRADE_LAG_NS) {
      drop_late_trades(out, i);
      return;
    }
  }
}

// One decoder call: where its trades go, and the first failure of a row. Rows after a failed one
// are still read (the whole frame must read) but no longer converted.
class Rows {
 public:
  Rows(std::string_view frame, std::int64_t receive_ns, std::vector<Trade>& out,
       VenueDecodeError* error) noexcept
      : frame_(frame), receive_ns_(receive_ns), out_(out), start_(out.size()), error_(error) {}

  bool failed() const noexcept { return failed_; }
  std::int64_t receive_ns() const noexcept { return receive_ns_; }
  std::size_t count() const noexcept { return out_.size() - start_; }
  std::vector<Trade>& out() noexcept { return out_; }
  std::size_t start() const noexcept { return start_; }

  // Records a failure (only the first one is kept) and returns false.
  bool fail(VenueDecodeError&& e) noexcept {
    if (!failed_ && error_) *error_ = std::move(e);
    failed_ = true;
    return false;
  }
  template <class T>
  bool take(Expected<T, VenueDecodeError>&& r, T& v) noexcept {
    if (!r) return fail(std::move(r.error()));
    v = *r;
    return true;
  }

  bool price(std::string_view field, std::string_view text, Decimal& out) noexcept {
    if (plain_decimal_units(text, out.units)) return true;
    return parsed_price(field, text, out);
  }
  // A size text in BTC; a size below zero fails the row.
  bool size(std::string_view field, std::string_view text, Decimal& out) noexcept {
    if (!price(field, text, out)) return false;
    if (out.units < 0) return fail(bad_field(field, text));
    return true;
  }
  bool scaled_size(std::string_view field, std::string_view text, double contract,
                   Decimal& out) noexcept {
    if (!take(scaled_size_from_text(field, text, contract), out)) return false;
    if (out.units < 0) return fail(bad_field(field, text));
    return true;
  }
  // A float with the exact count of 1e-9 its reading gave (Reader::kNotNanoUnits when it gave
  // none, and the float's shortest text decides).
  bool float_decimal(std::string_view field, double v, std::int64_t nano_units,
                     Decimal& out) noexcept {
    if (nano_units != Reader::kNotNanoUnits) {
      out.units = nano_units;
      return true;
    }
    return take(decimal_from_float(field, v), out);
  }
  // A float size; below zero fails the row.
  bool float_size(std::string_view field, double v, std::int64_t nano_units,
                  Decimal& out) noexcept {
    if (!float_decimal(field, v, nano_units, out)) return false;
    if (out.units < 0) return fail(float_field(field, v));
    return true;
  }
  bool time(std::string_view field, std::int64_t ms, std::int64_t& ns) noexcept {
    if (!__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) return true;
    return take(ms_to_ns(field, ms), ns);
  }
  bool side(std::string_view field, std::string_view text, Side& out) noexcept {
    out = parse_side(text);
    if (out == Side::Unknown) return fail(bad_field(field, text));
    return true;
  }
  // make_instrument, reusing the thread's last result while venue and symbol repeat (a feed
  // names the same instrument in frame after frame).
  bool instrument(Venue venue, std::string_view symbol, Instrument& out) noexcept {
    thread_local Instrument last;
    thread_local bool have = false;
    if (have && last.venue == venue && last.symbol.view() == symbol) {
      out = last;
      return true;
    }
    auto r = make_instrument(venue, symbol);
    if (!r) return fail(bad_symbol(std::move(r.error())));
    last = *r;
    have = true;
    out = last;
    return true;
  }

  void push(const Trade& t) { out_.push_back(t); }

  // Frame outcomes.
  bool json_failed(const Reader& r) noexcept {
    out_.resize(start_);
    if (error_) *error_ = json_error(r.error(), frame_);
    return false;
  }
  bool no_trades() noexcept {
    out_.resize(start_);
    return true;
  }
  // After a frame that read: its trades, or the first row failure.
  bool finish() noexcept {
    if (failed_) {
      out_.resize(start_);
      return false;
    }
    return true;
  }
  // Sets the frame-level instrument of every trade (checked once there is a row; its refusal
  // comes before any row failure, since it is the first step of every row).
  bool frame_instrument(Venue venue, std::string_view symbol) noexcept {
    if (!rows_seen_) return finish();
    bool row_failed = failed_;
    failed_ = false;  // a refused symbol is the failure kept, whatever a row gave
    Instrument instrument;
    if (!this->instrument(venue, symbol, instrument)) return finish();
    if (row_failed) {
      failed_ = true;
      return finish();
    }
    for (std::size_t i = start_; i < out_.size(); ++i) out_[i].instrument = instrument;
    return true;
  }
  // Marks that the frame holds at least one row (for frame_instrument after a failed first row).
  void saw_row() noexcept { rows_seen_ = true; }

  // Forgets trades and failures after `count` trades (a value tried in a second shape).
  void rollback(std::size_t count) noexcept {
    out_.resize(start_ + count);
    failed_ = false;
    rows_seen_ = false;
  }

 private:
  // The texts of other shapes, and the failure (kept out of line: the plain shape is the rule).
  [[gnu::noinline]] bool parsed_price(std::string_view field, std::string_view text,
                                      Decimal& out) noexcept {
    auto d = parse_decimal_1e9(text);
    if (!d) return fail(bad_decimal(field, std::move(d.error())));
    out = *d;
    return true;
  }
  static VenueDecodeError float_field(std::string_view field, double v) {
    char buf[kPlainFloatMax];
    return bad_field(field, std::string_view(buf, write_plain_float(v, buf)));
  }

  std::string_view frame_;
  std::int64_t receive_ns_;
  std::vector<Trade>& out_;
  std::size_t start_;
  VenueDecodeError* error_;
  bool failed_ = false;
  bool rows_seen_ = false;
};

}  // namespace qel::venues
