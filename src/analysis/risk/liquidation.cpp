/*
 * Computes isolated-margin liquidation figures exactly, in 1e-9 fixed point held in 128 bits.
 * liquidation_price checks the inputs, picks the tier whose [floor, cap) holds the notional and
 * checks the leverage against that tier. It then derives the liquidation price and every figure
 * built on its distance from the entry. The checked helpers throw a local Overflow, which
 * liquidation_price turns into OutOfRange. Its figures feed stop_distance_fraction, and
 * describe_liquidation_error gives each refusal its user text.
 */
#include "analysis/risk/liquidation.h"

#include <optional>

#include <fmt/format.h>

namespace qel::risk {
namespace {

// The arithmetic below bails out with OutOfRange at the first overflow.
struct Overflow {};

// Each helper turns a failed checked operation into a throw, so the formulas below read as plain
// expressions.
i128 add(i128 a, i128 b) {
  auto r = checked_add(a, b);
  if (!r) throw Overflow{};
  return *r;
}
i128 sub(i128 a, i128 b) {
  auto r = checked_sub(a, b);
  if (!r) throw Overflow{};
  return *r;
}
i128 mul(i128 a, i128 b) {
  auto r = checked_mul(a, b);
  if (!r) throw Overflow{};
  return *r;
}
i128 fdiv(i128 a, i128 b) {
  auto r = checked_floor_div(a, b);
  if (!r) throw Overflow{};
  return *r;
}
i128 cdiv(i128 a, i128 b) {
  auto r = checked_ceil_div(a, b);
  if (!r) throw Overflow{};
  return *r;
}
// Narrows to Decimal's 64-bit units; a result that does not fit also ends as OutOfRange.
Decimal narrow(i128 v) {
  auto r = narrow_i64(v);
  if (!r) throw Overflow{};
  return Decimal{*r};
}

// Only the kind is set here; callers fill the fields their kind reports.
LiquidationError error_of(LiquidationError::Kind kind) {
  LiquidationError e;
  e.kind = kind;
  return e;
}

}  // namespace

std::string describe_liquidation_error(const LiquidationError& e) {
  using K = LiquidationError::Kind;
  switch (e.kind) {
    case K::TableUnusable:
      return "risk bracket table unusable: " + e.text;
    case K::LeverageBelowOne:
      return "leverage must be at least 1";
    case K::LeverageAboveTier:
      return fmt::format("leverage {}x exceeds the venue maximum of {}x for a position this size (risk tier {})",
                         e.leverage, e.tier_max, e.seq);
    case K::EntryNotPositive:
      return "The entry price must be greater than zero.";
    case K::SizeNotPositive:
      return "The position size must be greater than zero.";
    case K::BeyondLargestTier:
      return fmt::format(
          "The position size is beyond the venue's largest published risk tier ({} USDT), so liquidation "
          "cannot be computed.",
          format_decimal_wide(e.last_cap));
    case K::OutOfRange:
      return "position size out of representable range";
    case K::LiquidatedAtOnce:
      return fmt::format(
          "leverage {}x leaves less margin than risk tier {} requires, so the position would be liquidated at once",
          e.leverage, e.seq);
  }
  // Any kind value outside the listed cases gets the out-of-range text.
  return "position size out of representable range";
}

Expected<SizingFigures, LiquidationError> liquidation_price(const SizingPosition& pos, const RiskBracketTable& table,
                                                           i128 max_stop_fraction) {
  using K = LiquidationError::Kind;
  // The leverage is unsigned, so 0 is the only value below one.
  if (pos.leverage == 0) return unexpected(error_of(K::LeverageBelowOne));
  const i128 E = pos.entry.units;
  const i128 N = pos.notional;
  if (E <= 0) return unexpected(error_of(K::EntryNotPositive));
  if (N <= 0) return unexpected(error_of(K::SizeNotPositive));
  const RiskTier* tier = nullptr;
  // This takes the first tier whose half-open range holds N, scanning in table order.
  for (const RiskTier& t : table.tiers) {
    if (t.notional_floor <= N && N < t.notional_cap) {
      tier = &t;
      break;
    }
  }
  if (!tier) {
    LiquidationError e = error_of(K::BeyondLargestTier);
    // An empty table reports a last cap of 0.
    e.last_cap = table.tiers.empty() ? 0 : table.tiers.back().notional_cap;
    return unexpected(e);
  }
  if (pos.leverage > tier->max_open_leverage) {
    LiquidationError e = error_of(K::LeverageAboveTier);
    e.leverage = pos.leverage;
    e.tier_max = tier->max_open_leverage;
    e.seq = tier->seq;
    return unexpected(e);
  }
  const i128 L = pos.leverage;
  const i128 R = tier->maintenance_margin_rate;
  const i128 C = tier->cum_maintenance_amount;
  const i128 F = max_stop_fraction;
  try {
    SizingFigures f;
    // x = C/N + 1/L in 1e-9 units, each part floored; for example, C = 0 and L = 10 give x =
    // 100'000'000 (0.1).
    const i128 x = add(fdiv(mul(C, kOne), N), fdiv(kOne, L));
    i128 P = 0;
    if (pos.side == Side::Long) {
      // For a long, P = ceil(E(1 - x) / (1 - R)). Example: E = 100, x = 0.1, R = 0.004 gives num =
      // 9e19 and den = 996'000'000, so P = 90.361445784. Rounding up moves P toward the entry.
      i128 num = mul(E, sub(kOne, x));
      // An x above one would give a negative price, so the price is floored at 0.
      if (num < 0) num = 0;
      const i128 den = sub(kOne, R);
      // A rate of one or more leaves no positive divisor, and that case is refused as out of
      // range.
      if (den < 1) throw Overflow{};
      P = cdiv(num, den);
    } else {
      const i128 num = mul(E, add(kOne, x));
      const i128 den = add(kOne, R);
      if (den < 1) throw Overflow{};
      // For a short, P = floor(E(1 + x) / (1 + R)). Rounding down again moves P toward the entry.
      P = fdiv(num, den);
    }
    // A liquidation at or past the entry means the margin never covered the maintenance.
    if ((pos.side == Side::Long && P >= E) || (pos.side == Side::Short && P <= E)) {
      LiquidationError e = error_of(K::LiquidatedAtOnce);
      e.leverage = pos.leverage;
      e.seq = tier->seq;
      return unexpected(e);
    }
    const i128 D = P > E ? sub(P, E) : sub(E, P);
    const i128 hundred = 100;
    // This is the distance as a percentage in 1e-9 units: a distance of 9.638554216 on an entry of
    // 100 gives 9'638'554'216, that is 9.638554216%.
    f.liquidation_distance_pct = fdiv(mul(mul(D, hundred), kOne), E);
    // M is the floored share F of the liquidation distance; for example, F = 500'000'000 allows
    // half of it.
    const i128 M = fdiv(mul(D, F), kOne);
    const i128 max_stop = pos.side == Side::Long ? sub(E, M) : add(E, M);
    f.max_stop_distance_pct = fdiv(mul(mul(M, hundred), kOne), E);
    f.quantity = fdiv(mul(N, kOne), E);
    // The margin is rounded up and the quantity (line above) rounded down. Since N > 0, the margin
    // is at least 1, so the division below cannot divide by zero.
    f.margin = cdiv(N, L);
    f.risk_at_max_stop = cdiv(mul(f.quantity, M), kOne);
    f.risk_pct_of_margin = cdiv(mul(mul(f.risk_at_max_stop, hundred), kOne), f.margin);
    f.liquidation_price = narrow(P);
    f.liquidation_distance = narrow(D);
    f.max_stop_price = narrow(max_stop);
    f.max_stop_distance = narrow(M);
    f.maintenance_rate = R;
    f.notional = N;
    f.tier_seq = tier->seq;
    f.tier_max_leverage = tier->max_open_leverage;
    return f;
  } catch (const Overflow&) {
    return unexpected(error_of(K::OutOfRange));
  }
}

StopCheck stop_distance_fraction(const SizingFigures& f, Decimal entry, Side side, Decimal stop) {
  StopCheck out;
  // A stop exactly at the entry counts as the wrong side.
  if ((side == Side::Long && stop >= entry) || (side == Side::Short && stop <= entry)) {
    out.kind = StopCheck::Kind::WrongSide;
    return out;
  }
  // Taken in 128 bits, the difference of two 64-bit unit counts cannot overflow.
  const i128 d = stop.units > entry.units ? static_cast<i128>(stop.units) - entry.units
                                          : static_cast<i128>(entry.units) - stop.units;
  const i128 D = f.liquidation_distance.units;
  // d < 2^64 and 100 * ONE < 2^37: the product cannot overflow.
  out.fraction_pct = D == 0 ? kI128Max : ceil_div<i128>(d * 100 * kOne, D);
  // The comparison is against the floored M, the same distance max_stop_price was built from. A
  // stop landing exactly on that price is therefore within the limit.
  if (d > f.max_stop_distance.units) {
    out.kind = StopCheck::Kind::BeyondLimit;
    out.stop = stop;
    out.max_stop = f.max_stop_price;
  } else {
    out.kind = StopCheck::Kind::Within;
  }
  return out;
}

std::string format_two_decimals(i128 units) {
  // whole is floored, so frac always lies in [0, kOne).
  i128 whole = floor_div<i128>(units, kOne);
  const i128 frac = units - whole * kOne;
  // Adding half of kOne rounds half up; for example, 83.456 has frac 456'000'000, giving
  // (45'600'000'000 + 500'000'000) / kOne = 46 and the text "83.46".
  i128 hundredths = (frac * 100 + 500'000'000) / kOne;
  // At 0.995 or above, rounding would give 100 hundredths, so the value carries into the whole
  // part instead; for example, 99.995 becomes "100.00".
  if (frac >= 995'000'000) {
    whole += 1;
    hundredths = 0;
  }
  return fmt::format("{}.{:02}", i128_to_string(whole), static_cast<int>(hundredths));
}

}  // namespace qel::risk
