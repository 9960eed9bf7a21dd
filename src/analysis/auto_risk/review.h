#pragma once
// The take-profit review: whether the order flow has turned against the trade, and which
// independent signals (confluences) stand behind the turn. Pure.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/auto_risk/settings.h"

namespace qel::auto_risk {

enum class PositionSide : std::uint8_t { Long, Short };
std::string_view side_text(PositionSide s);  // "long", "short"

// A signed score, positive bullish, with an optional liquidation event's signed direction.
struct LightningReading {
  double value = 0;
  std::optional<double> liquidation;
};

struct RecentDivergence {
  std::string kind;       // "cvd_divergence.regular_time_based", ...
  std::string bias;       // "bull" or "bear"
  std::string timeframe;  // "5m", ...
  std::int64_t at_ms = 0;
};

struct SignalEntry {
  std::string kind;
  std::optional<std::string> bias;
};

struct FlowReviewInput {
  std::optional<LightningReading> lightning;
  std::vector<RecentDivergence> divergences;
  std::vector<SignalEntry> signals;
  // The kinds that count as confluences; absent when they could not be read.
  std::optional<std::set<std::string, std::less<>>> counted_kinds;
  std::int64_t now_ms = 0;
};

struct FlowReview {
  std::string turn;                   // one sentence
  std::set<std::string> confluences;  // sorted, no duplicates
  bool turned = false;
};

// Minutes of a timeframe text: "10s" and "30s" are 0, "1m".."90m", "1h".."4h"; any other none.
std::optional<std::uint32_t> timeframe_minutes(std::string_view text);

// 1, 2, 3 confluences; shortest divergence timeframe 1, 5, 30 minutes.
std::uint32_t required_confluences(Strictness s);
std::uint32_t shortest_divergence_minutes(Strictness s);

FlowReview trade_review_reasons(PositionSide side, Strictness strictness, const FlowReviewInput& input);

}  // namespace qel::auto_risk
