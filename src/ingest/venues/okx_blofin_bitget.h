#pragma once
// Decoders of the okx, blofin and bitget "arg"/"data" trade envelopes.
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

bool append_okx_trades(std::string_view frame, std::int64_t receive_ns,
                   std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_okx_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_okx(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_blofin_trades(std::string_view frame, std::int64_t receive_ns,
                      std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_blofin_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_blofin(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_bitget_trades(std::string_view frame, std::int64_t receive_ns,
                      std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_bitget_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_bitget(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

}  // namespace qel
