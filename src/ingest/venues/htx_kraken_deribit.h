#pragma once
// Decoders of the htx-swap, kraken-futures and deribit trade streams.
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

bool append_htx_swap_trades(std::string_view frame, std::int64_t receive_ns,
                        std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_htx_swap_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_htx_swap(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_kraken_futures_trades(std::string_view frame, std::int64_t receive_ns,
                              std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_kraken_futures_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_kraken_futures(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

bool append_deribit_trades(std::string_view frame, std::int64_t receive_ns,
                       std::vector<Trade>& out, VenueDecodeError* error) noexcept;
Expected<std::vector<Trade>, VenueDecodeError> decode_deribit_frame(std::string_view frame,
    std::int64_t receive_ns) noexcept;
void decode_trades_deribit(std::string_view frame, std::int64_t receive_ns,
    std::vector<Trade>& out) noexcept;

}  // namespace qel
