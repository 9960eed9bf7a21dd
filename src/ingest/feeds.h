#pragma once
// The venue feed table: each recorded feed's venue, the symbol under which the recorder files it
// (its capture directory is <data dir>/raw/<venue name>/<symbol>/trades) and its decoder callback.
// The instrument of each decoded trade comes from the frame, not from this table (bitfinex trades
// are "tBTCF0:USTF0" while the directory is "tBTCF0_USTF0").
#include <array>
#include <string_view>

#include "core/identity.h"
#include "ingest/trade.h"
#include "ingest/venues/binance_bybit.h"
#include "ingest/venues/bitfinex_crypto_com.h"
#include "ingest/venues/bitunix_hyperliquid_phemex.h"
#include "ingest/venues/gate_mexc_bingx.h"
#include "ingest/venues/htx_kraken_deribit.h"
#include "ingest/venues/okx_blofin_bitget.h"

namespace qel {

struct VenueFeed {
  Venue venue;
  std::string_view symbol;  // capture directory name
  TradeDecoder decoder;
};

inline constexpr std::array<VenueFeed, 16> VENUE_FEEDS = {{
    {Venue::BinanceUsdm, "BTCUSDT", &decode_trades_binance_usdm},
    {Venue::GateFutures, "BTC_USDT", &decode_trades_gate_futures},
    {Venue::BybitLinear, "BTCUSDT", &decode_trades_bybit_linear},
    {Venue::Hyperliquid, "BTC", &decode_trades_hyperliquid},
    {Venue::Okx, "BTC-USDT-SWAP", &decode_trades_okx},
    {Venue::HtxSwap, "BTC-USDT", &decode_trades_htx_swap},
    {Venue::Phemex, "BTCUSDT", &decode_trades_phemex},
    {Venue::Deribit, "BTC-PERPETUAL", &decode_trades_deribit},
    {Venue::KrakenFutures, "PF_XBTUSD", &decode_trades_kraken_futures},
    {Venue::Blofin, "BTC-USDT", &decode_trades_blofin},
    {Venue::Bitunix, "BTCUSDT", &decode_trades_bitunix},
    {Venue::Mexc, "BTC_USDT", &decode_trades_mexc},
    {Venue::Bitget, "BTCUSDT", &decode_trades_bitget},
    {Venue::Bingx, "BTC-USDT", &decode_trades_bingx},
    {Venue::CryptoCom, "BTCUSD-PERP", &decode_trades_crypto_com},
    {Venue::Bitfinex, "tBTCF0_USTF0", &decode_trades_bitfinex},
}};

// The feed of a venue, or nullptr when the table has none.
constexpr const VenueFeed* find_venue_feed(Venue venue) {
  for (const VenueFeed& f : VENUE_FEEDS) {
    if (f.venue == venue) return &f;
  }
  return nullptr;
}

}  // namespace qel
