/*
 * Converts a BTC amount into whole 0.0001 BTC lots and writes that count as the venue's decimal
 * size text. venue_lot_size relies on btc_lots for all validation.
 */
#include "account/lots.h"

#include <cmath>

namespace qel::account {

std::optional<std::int64_t> btc_lots(double btc) {
  if (!std::isfinite(btc) || !(btc > 0)) return std::nullopt;
  const double scaled = std::nearbyint(btc * 1e9);  // whole 1e-9 BTC, ties to even
  // Checked before the cast, because converting a double at or above 2^63 to int64 is undefined.
  if (!(scaled < 9223372036854775808.0)) return std::nullopt;  // 2^63
  const auto units = static_cast<std::int64_t>(scaled);
  const std::int64_t lots = units / 100'000;
  if (lots <= 0) return std::nullopt;
  return lots;
}

std::optional<std::string> venue_lot_size(TradingVenue venue, double btc) {
  const auto lots = btc_lots(btc);
  if (!lots) return std::nullopt;
  if (venue == TradingVenue::Blofin) {
    // One lot is 0.1 contract.
    return std::to_string(*lots / 10) + "." + std::to_string(*lots % 10);
  }
  std::string frac = std::to_string(*lots % 10'000);
  // The remainder is padded to four digits: 12345 lots give "1.2345", and 5 lots give "0.0005".
  return std::to_string(*lots / 10'000) + "." + std::string(4 - frac.size(), '0') + frac;
}

}  // namespace qel::account
