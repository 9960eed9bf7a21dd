#pragma once
// Normalised trades and the contract of a venue's decoder callback.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/decimal.h"
#include "core/identity.h"

namespace qel {

// Aggressor side: buy (the buyer took the offer), sell (the seller hit the bid), unknown. The
// decoders never put unknown into a Trade.
enum class Side : std::uint8_t { Buy = 0, Sell = 1, Unknown = 2 };

// One normalised trade, built by the venue decoders.
struct Trade {
  std::int64_t exchange_ns = 0;  // venue trade time, ns since 1970 UTC
  std::int64_t receive_ns = 0;   // when the recorder received the frame (same for a whole frame)
  Decimal price;                 // quote currency per BTC
  Decimal size;                  // BTC, never negative
  std::uint64_t trade_id = 0;    // numeric id as sent, or FNV-1a of a text id
  Instrument instrument;         // venue and the symbol as the frame spells it
  Side side = Side::Unknown;
  friend bool operator==(const Trade&, const Trade&) = default;
};

// The largest delay between venue time and receive time the callbacks keep (60 s).
inline constexpr std::int64_t MAX_TRADE_LAG_NS = 60'000'000'000;

// receive_ns - exchange_ns, saturating at the signed 64-bit limits.
constexpr std::int64_t trade_lag_ns(std::int64_t receive_ns, std::int64_t exchange_ns) {
  std::int64_t lag;
  if (__builtin_sub_overflow(receive_ns, exchange_ns, &lag))
    return exchange_ns < 0 ? INT64_MAX : INT64_MIN;
  return lag;
}

// A venue's decoder callback: a plain stateless function. It APPENDS the trades of one recorded
// frame, in frame order, to `out` and never fails: a frame that is not a trade frame or that does
// not decode appends nothing (and leaves `out` as it was). It allocates nothing per trade; `out`
// grows only when its capacity is short, so a vector reused across frames (clear() between
// frames or batches) makes decoding allocation-free. Safe to call from any thread.
using TradeDecoder = void (*)(std::string_view frame, std::int64_t receive_ns,
                              std::vector<Trade>& out) noexcept;

// Convenience: the callback's trades of one frame as a fresh list.
inline std::vector<Trade> decode_trades(TradeDecoder decoder, std::string_view frame,
                                        std::int64_t receive_ns) {
  std::vector<Trade> out;
  decoder(frame, receive_ns, out);
  return out;
}

// Drops, from out[first..], the trades older than MAX_TRADE_LAG_NS (keeps order; a trade exactly
// 60 s old and one dated after its receive time stay).
void drop_late_trades(std::vector<Trade>& out, std::size_t first) noexcept;

}  // namespace qel
