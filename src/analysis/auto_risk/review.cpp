/*
 * Decides whether the order flow has turned against a position and which confluences back that. A
 * Lightning reading beyond 0.15 against the trade, or a fresh CVD divergence against it, gives a
 * reason; reasons joined into one sentence set the turn. Divergences and signals of counted kinds
 * and a Lightning liquidation against the trade add confluences. Strictness sets the shortest
 * divergence timeframe that counts and, via required_confluences, how many confluences the planner
 * needs.
 */
#include "analysis/auto_risk/review.h"

#include <cmath>

#include "analysis/auto_risk/texts.h"
#include "core/text.h"
#include "core/wide.h"

namespace qel::auto_risk {

// Any side other than Short reads as long.
std::string_view side_text(PositionSide s) { return s == PositionSide::Short ? "short" : "long"; }

std::optional<std::uint32_t> timeframe_minutes(std::string_view text) {
  struct Row {
    std::string_view text;
    std::uint32_t minutes;
  };
  // Second timeframes map to 0 minutes, below every shortest threshold; unknown text gives nullopt
  // and the divergence is skipped.
  static constexpr Row kRows[] = {{"10s", 0},  {"30s", 0},  {"1m", 1},   {"3m", 3},    {"5m", 5},
                                  {"10m", 10}, {"15m", 15}, {"24m", 24}, {"30m", 30},  {"45m", 45},
                                  {"90m", 90}, {"1h", 60},  {"2h", 120}, {"3h", 180},  {"4h", 240}};
  for (const Row& r : kRows)
    if (r.text == text) return r.minutes;
  return std::nullopt;
}

std::uint32_t required_confluences(Strictness s) {
  switch (s) {
    case Strictness::Aggressive: return 1;
    case Strictness::Lenient: return 3;
    case Strictness::Standard: break;
  }
  return 2;
}

std::uint32_t shortest_divergence_minutes(Strictness s) {
  switch (s) {
    case Strictness::Aggressive: return 1;
    case Strictness::Lenient: return 30;
    case Strictness::Standard: break;
  }
  return 5;
}

namespace {

// Keeps the text before the first '.', or the whole kind when it has none.
std::string name_of_kind(std::string_view kind) { return std::string(kind.substr(0, kind.find('.'))); }

}  // namespace

FlowReview trade_review_reasons(PositionSide side, Strictness strictness, const FlowReviewInput& input) {
  const std::string_view against = side == PositionSide::Long ? "bear" : "bull";
  // g flips the sign so that a positive product means against the trade: a long with Lightning at
  // -0.2 gives 0.2 > 0.15.
  const double g = side == PositionSide::Long ? -1.0 : 1.0;
  std::vector<std::string> reasons;
  FlowReview out;

  if (input.lightning) {
    if (input.lightning->value * g > 0.15) reasons.push_back("Lightning reads " + signed2(input.lightning->value) + " against the trade");
    // A liquidation event only adds a confluence; it never sets the turn.
    if (input.lightning->liquidation && *input.lightning->liquidation * g > 0) out.confluences.insert("liquidation event");
  }
  if (input.counted_kinds) {
    const std::uint32_t shortest = shortest_divergence_minutes(strictness);
    for (const RecentDivergence& d : input.divergences) {
      if (d.bias != against || !input.counted_kinds->contains(d.kind)) continue;
      const auto minutes = timeframe_minutes(d.timeframe);
      if (!minutes || *minutes < shortest) continue;
      const std::int64_t age = saturating_sub(input.now_ms, d.at_ms);
      // A divergence stays fresh for three of its bars: 3 minutes per timeframe minute, e.g. 15
      // minutes on the 5m chart.
      if (age > saturating_mul(static_cast<std::int64_t>(*minutes), 180'000)) continue;
      std::string name = name_of_kind(d.kind);
      // Only CVD divergences give a turn reason; other kinds only add confluences.
      if (name == "cvd_divergence")
        reasons.push_back(std::string("there is a ") + (against == "bull" ? "bullish" : "bearish") +
                          " CVD divergence on the " + d.timeframe + " chart");
      out.confluences.insert(std::move(name));
    }
    for (const SignalEntry& s : input.signals) {
      if (!input.counted_kinds->contains(s.kind)) continue;
      // A signal without a bias counts whichever side the trade is on.
      if (s.bias && *s.bias != against) continue;
      out.confluences.insert(name_of_kind(s.kind));
    }
  }

  if (!reasons.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      if (i) joined += " and ";
      joined += reasons[i];
    }
    out.turn = capitalize_first(joined) + ".";
    // The turn is set only by reasons, so confluences alone never turn the flow.
    out.turned = true;
  } else if (input.counted_kinds) {
    out.turn = input.lightning ? "Lightning reads " + signed2(input.lightning->value) +
                                     " and there is no fresh CVD divergence against the trade."
                               : "Lightning cannot be read and there is no fresh CVD divergence against the trade.";
  } else {
    // Without counted kinds nothing can count, and the text reports the Edge Identifier as
    // unreadable.
    out.turn = "The Edge Identifier could not be read, so no confluence counts.";
  }
  return out;
}

}  // namespace qel::auto_risk
