#pragma once
// Decoders of the gate-futures, mexc and bingx trade streams.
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

bool append_gate_futures_trades(std::string_view frame, std::int64_t receive_ns,
                            std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_gate_futures_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_gate_futures(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_mexc_trades(std::string_view frame, std::int64_t receive_ns,
                    std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_mexc_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_mexc(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_bingx_trades(std::string_view frame, std::int64_t receive_ns,
                     std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_bingx_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_bingx(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

}  // namespace qel
