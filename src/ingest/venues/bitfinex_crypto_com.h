#pragma once
// Decoders of the bitfinex and crypto-com trade streams.
//
// Per venue: append_<venue>_trades appends a frame's trades to `out` (nothing and false on a
// failure, with `*error` filled when given); decode_<venue>_frame gives the trades or the
// failure; decode_trades_<venue> is the venue's TradeDecoder callback. All are pure and noexcept.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "ingest/decode_error.h"
#include "ingest/trade.h"

namespace qel {

bool append_bitfinex_trades(std::string_view frame, std::int64_t receive_ns,
                        std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_bitfinex_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_bitfinex(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_crypto_com_trades(std::string_view frame, std::int64_t receive_ns,
                          std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_crypto_com_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_crypto_com(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

}  // namespace qel
