#pragma once
// Isolated-margin liquidation arithmetic of one-way mode (wallet balance = notional / leverage,
// fees and funding excluded), the figures derived from it and the check of a proposed stop.
// Exact: every amount is a count of 1e-9 widened to 128 bits, each rounding direction is fixed
// per figure, and any overflow is refused.
#include <cstdint>
#include <string>

#include "analysis/risk/brackets.h"
#include "core/decimal.h"
#include "core/expected.h"
#include "core/wide.h"

namespace qel::risk {

inline constexpr i128 kOne = 1'000'000'000;

enum class Side : std::uint8_t { Long, Short };

// The position the arithmetic works on.
struct SizingPosition {
  i128 notional = 0;  // USDT, count of 1e-9
  Decimal entry;
  std::uint32_t leverage = 0;
  Side side = Side::Long;
};

struct SizingFigures {
  i128 maintenance_rate = 0;
  i128 notional = 0;
  i128 margin = 0;                 // ceil(N / L)
  i128 quantity = 0;               // floor(N / E)
  i128 liquidation_distance_pct = 0;
  i128 max_stop_distance_pct = 0;
  i128 risk_at_max_stop = 0;
  i128 risk_pct_of_margin = 0;
  Decimal liquidation_price;
  Decimal liquidation_distance;
  Decimal max_stop_price;
  Decimal max_stop_distance;
  std::uint32_t tier_seq = 0;
  std::uint32_t tier_max_leverage = 0;
};

struct LiquidationError {
  enum class Kind : std::uint8_t {
    TableUnusable,      // text: the parser's text
    LeverageBelowOne,
    LeverageAboveTier,  // leverage, tier_max, seq
    EntryNotPositive,
    SizeNotPositive,
    BeyondLargestTier,  // last_cap
    OutOfRange,
    // The leverage leaves no more margin than the tier's maintenance needs, so the liquidation
    // price lands at or past the entry (leverage, seq).
    LiquidatedAtOnce,
  };
  Kind kind = Kind::OutOfRange;
  std::string text;
  std::uint32_t leverage = 0;
  std::uint32_t tier_max = 0;
  std::uint32_t seq = 0;
  i128 last_cap = 0;
};

std::string describe_liquidation_error(const LiquidationError& e);

// `max_stop_fraction`: the share of the way from entry to liquidation a stop may reach.
Expected<SizingFigures, LiquidationError> liquidation_price(const SizingPosition& position,
                                                           const RiskBracketTable& table,
                                                           i128 max_stop_fraction);

struct StopCheck {
  enum class Kind : std::uint8_t { Within, WrongSide, BeyondLimit };
  Kind kind = Kind::WrongSide;
  i128 fraction_pct = 0;  // Within, BeyondLimit: distance as a percentage of the liquidation distance
  Decimal stop;           // BeyondLimit
  Decimal max_stop;       // BeyondLimit
};

StopCheck stop_distance_fraction(const SizingFigures& figures, Decimal entry, Side side, Decimal stop);

// A non-negative count of 1e-9 with two decimals, half up ("70.00", "83.46", "100.00" for 99.996).
std::string format_two_decimals(i128 units);

}  // namespace qel::risk
