#pragma once
// Decoders of the binance-usdm trade event and the bybit-linear publicTrade stream.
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

bool append_binance_usdm_trades(std::string_view frame, std::int64_t receive_ns,
                            std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_binance_usdm_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_binance_usdm(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_bybit_linear_trades(std::string_view frame, std::int64_t receive_ns,
                            std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_bybit_linear_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_bybit_linear(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

}  // namespace qel
