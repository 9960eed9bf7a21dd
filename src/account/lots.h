#pragma once
// Order sizes in whole lots of 0.0001 BTC, the smallest step at both venues (Blofin: 0.1
// contract of 0.001 BTC; Bitunix: 0.0001 BTC). The amount is taken to the nearest 1e-9 BTC
// first, so a size that is a whole number of lots comes back whole instead of one lot short
// (0.7 BTC is 7000 lots, not 6999 as a floor of the float quotient gives).
#include <cstdint>
#include <optional>
#include <string>

#include "account/records.h"

namespace qel::account {

// Whole lots (0.0001 BTC) in `btc`, rounded down after snapping to the nearest 1e-9 BTC; none
// when `btc` is not finite, not above 0, too large, or less than one lot.
std::optional<std::int64_t> btc_lots(double btc);

// The size text of `btc` in the venue's unit: Blofin contracts with one decimal ("700.0"),
// Bitunix BTC with four ("0.7000"); none when it makes no whole lot.
std::optional<std::string> venue_lot_size(TradingVenue venue, double btc);

}  // namespace qel::account
