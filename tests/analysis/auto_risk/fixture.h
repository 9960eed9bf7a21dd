/*
 * Builds the inputs the planner tests share: fixed-point prices, bars made from high/low pairs, a
 * long or short position with fixed entry, mark and liquidation, a resting stop, and a planner
 * context. The context's bar loader serves prebuilt series looked up by timeframe key. Tests
 * combine long_position or short_position with stop_at and optional bars through context, then
 * read one system's status from the result with status_of.
 */
#pragma once
// A long position with a resting stop, bars made from prices, and a planner context over them.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "analysis/auto_risk/planner.h"

namespace qel::auto_risk::test {

// Scales the price to nine decimal places and rounds to the nearest integer, so 100200.0 becomes
// 100200000000000.
inline Decimal dec(double price) { return Decimal{static_cast<std::int64_t>(std::llround(price * 1e9))}; }

inline BarRow bar(std::int64_t t_ms, double high, double low) {
  BarRow b;
  b.t_ms = t_ms;
  b.h = dec(high);
  b.l = dec(low);
  // The close is the midpoint of high and low, so a (101000, 100200) bar closes at 100600.
  b.c = dec((high + low) / 2);
  return b;
}

// Bars one minute apart from t0, given as (high, low) pairs.
inline std::vector<BarRow> bars_from(std::int64_t t0, const std::vector<std::pair<double, double>>& hl,
                                     std::int64_t step_ms = 60'000) {
  std::vector<BarRow> out;
  for (std::size_t i = 0; i < hl.size(); ++i) out.push_back(bar(t0 + static_cast<std::int64_t>(i) * step_ms, hl[i].first, hl[i].second));
  return out;
}

inline PlanPosition long_position() {
  PlanPosition p;
  p.side = PositionSide::Long;
  p.entry = 100000;
  p.mark = 101000;
  p.liquidation = 90000;
  p.updated_ms = 1'000'000;
  return p;
}

inline PlanPosition short_position() {
  PlanPosition p;
  p.side = PositionSide::Short;
  p.entry = 100000;
  p.mark = 99000;
  p.liquidation = 110000;
  p.updated_ms = 1'000'000;
  return p;
}

inline RestingStop stop_at(double t) {
  RestingStop r;
  r.kind = RestingStop::Kind::Stop;
  r.stop = t;
  return r;
}

inline PlanContext context(PlanPosition pos, RestingStop resting, std::map<std::string, std::vector<BarRow>> bars = {}) {
  PlanContext c;
  c.position = pos;
  c.resting = std::move(resting);
  // This is nine million milliseconds after the fixture positions' updated_ms of 1,000,000.
  c.now_ms = 10'000'000;
  c.liquidation_limit = 0.7;
  c.row_height = 1.0;
  // The map is moved into the lambda, so the loader owns its series. A timeframe that is not in
  // the map yields an empty series.
  c.bar_loader = [bars = std::move(bars)](std::string_view tf) {
    auto it = bars.find(std::string(tf));
    return it == bars.end() ? std::vector<BarRow>{} : it->second;
  };
  return c;
}

inline const SystemStatus& status_of(const PlanResult& r, std::string_view key) {
  for (const SystemStatus& s : r.systems)
    if (s.system == key) return s;
  // A missing key returns one shared default-constructed status. Callers can then compare its
  // fields instead of handling absence.
  static SystemStatus none;
  return none;
}

}  // namespace qel::auto_risk::test
