#!/usr/bin/env python3
"""Exact liquidation prices for random positions, as a fixture for the sizing arithmetic tests.

For random risk-bracket tables (tiers built by the published recurrence
cum_n = cum_{n-1} + floor_n * (rate_n - rate_{n-1})) and random positions it computes, with
exact rationals, the isolated-margin liquidation price

    P = E * (1 - (1/L + C/N)) / (1 - R)   for a long (never below 0)
    P = E * (1 + (1/L + C/N)) / (1 + R)   for a short

and writes each case with P in units of 1e-12 rounded down and up, and the tolerance the
server's arithmetic may use (its two floors of x at 1e-9 and its final rounding):
E * 2e-9 / (1 -/+ R) + 1e-9. A case whose P lands at or past the entry is marked so: the
server refuses it as liquidated at once.

Usage: oracle.py [--seed N] [--tables N] [--cases-per-table N] OUT.json
"""
import argparse
import json
import random
from fractions import Fraction

ONE = 10**9
MILLI = 10**12  # output unit: 1e-12


def dec_text(f):
    """Exact decimal text of a Fraction with a power-of-ten denominator (at most 9 places)."""
    units = f * ONE
    assert units.denominator == 1, f
    u = units.numerator
    sign = "-" if u < 0 else ""
    u = abs(u)
    whole, frac = divmod(u, ONE)
    if frac == 0:
        return f"{sign}{whole}"
    return f"{sign}{whole}.{frac:09d}".rstrip("0")


def random_table(rng):
    tiers = []
    floor = Fraction(0)
    rate = Fraction(0)
    cum = Fraction(0)
    lev = rng.choice([500, 125, 100, 75, 50])
    for seq in range(1, rng.randint(2, 7) + 1):
        new_rate = rate + Fraction(rng.randint(1, 200), 10000)  # 0.0001 .. 0.02 more
        cap = floor + Fraction(rng.randint(1, 40) * 10000)
        if seq > 1:
            cum = cum + floor * (new_rate - rate)
        tiers.append({"seq": seq, "floor": floor, "cap": cap, "rate": new_rate, "cum": cum, "lev": lev})
        floor = cap
        rate = new_rate
        lev = max(1, lev - rng.choice([0, 5, 10, 25]))
    return tiers


def random_decimal(rng, lo, hi, places):
    scale = 10**places
    return Fraction(rng.randint(lo * scale, hi * scale), scale)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=20240501)
    ap.add_argument("--tables", type=int, default=40)
    ap.add_argument("--cases-per-table", type=int, default=50)
    ap.add_argument("out")
    a = ap.parse_args()
    rng = random.Random(a.seed)

    tables = []
    count = 0
    for _ in range(a.tables):
        tiers = random_table(rng)
        last_cap = tiers[-1]["cap"]
        cases = []
        for _ in range(a.cases_per_table):
            entry = random_decimal(rng, 1, 200000, rng.choice([0, 2, 5, 9]))
            if entry == 0:
                entry = Fraction(1)
            notional = random_decimal(rng, 1, int(last_cap) - 1, rng.choice([0, 3, 9]))
            tier = next(t for t in tiers if t["floor"] <= notional < t["cap"])
            lev = rng.randint(1, tier["lev"])
            side = rng.choice(["long", "short"])
            R, C = tier["rate"], tier["cum"]
            x = Fraction(1, lev) + C / notional
            if side == "long":
                p = entry * (1 - x) / (1 - R)
                if p < 0:
                    p = Fraction(0)
                at_once = p >= entry
                tol = entry * Fraction(2, ONE) / (1 - R) + Fraction(1, ONE)
            else:
                p = entry * (1 + x) / (1 + R)
                at_once = p <= entry
                tol = entry * Fraction(2, ONE) / (1 + R) + Fraction(1, ONE)
            pm = p * MILLI
            cases.append({
                "entry": dec_text(entry),
                "notional": dec_text(notional),
                "leverage": lev,
                "side": side,
                "liquidated_at_once": at_once,
                "exact_floor_e12": str(pm.numerator // pm.denominator),
                "exact_ceil_e12": str(-((-pm.numerator) // pm.denominator)),
                "tolerance_e12": str((tol * MILLI).numerator // (tol * MILLI).denominator),
            })
            count += 1
        tables.append({"tiers": tiers, "cases": cases})

    # The bracket file text of each table, numbers written as plain decimals.
    with open(a.out, "w", encoding="utf-8") as out:
        out.write('{"seed":%d,"case_count":%d,"tables":[\n' % (a.seed, count))
        for ti, t in enumerate(tables):
            tier_texts = []
            for tr in t["tiers"]:
                tier_texts.append(
                    '{"seq":%d,"notional_floor":%s,"notional_cap":%s,"maintenance_margin_rate":%s,'
                    '"cum_maintenance_amount":%s,"min_open_leverage":1,"max_open_leverage":%d}'
                    % (tr["seq"], dec_text(tr["floor"]), dec_text(tr["cap"]), dec_text(tr["rate"]),
                       dec_text(tr["cum"]), tr["lev"]))
            out.write('{"brackets":{"tiers":[%s]},\n "cases":[\n' % ",".join(tier_texts))
            out.write(",\n".join("  " + json.dumps(c, separators=(",", ":")) for c in t["cases"]))
            out.write("\n]}" + (",\n" if ti + 1 < len(tables) else "\n"))
        out.write("]}\n")
    print(f"{count} cases written to {a.out}")


if __name__ == "__main__":
    main()
