#pragma once
// The stop-systems planner: evaluates stop to entry, the trailing stop, the smart stop and take
// profit for one position against its resting stop, picks the tightest stop that passes every
// check and decides whether take profit closes a share. Pure: it sends, writes and raises
// nothing; the automatic risk pass acts on its result.
//
// Every check is an acceptance: a proposal passes only when every number it compares is finite
// and the comparison holds, so a NaN or infinite price, entry, mark or limit never lets a stop
// through.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/auto_risk/review.h"
#include "analysis/auto_risk/settings.h"
#include "analysis/signals/divergences.h"

namespace qel::auto_risk {

// The fields of the venue position the planner reads.
struct PlanPosition {
  PositionSide side = PositionSide::Long;
  double entry = 0;
  double mark = 0;
  std::optional<double> liquidation;  // absent when the venue publishes none
  std::int64_t updated_ms = 0;        // taken as the time of entry
};

// The protective order resting at the venue, as the planner sees it.
struct RestingStop {
  enum class Kind : std::uint8_t { Stop, TakeProfitOnly, None, Unreadable };
  Kind kind = Kind::None;
  double stop = 0;     // Stop
  std::string reason;  // Unreadable
};

// The last stop move the pass attempted.
struct StopAction {
  std::string system;   // "stop_to_entry", "trailing", "smart"
  std::string outcome;  // the sentence of the venue's answer
  double price = 0;
  std::int64_t at_ms = 0;
  bool accepted = false;
  friend bool operator==(const StopAction&, const StopAction&) = default;
};

// The last take-profit close the pass attempted.
struct CloseAction {
  std::string outcome;
  double share = 0;
  std::int64_t at_ms = 0;
  bool accepted = false;
  friend bool operator==(const CloseAction&, const CloseAction&) = default;
};

// What the pass remembers from one pass to the next.
struct LastActionRecord {
  std::optional<StopAction> last_stop;
  std::optional<CloseAction> last_close;
  std::int64_t tp_fired_at_ms = 0;
  bool tp_latched = false;
  friend bool operator==(const LastActionRecord&, const LastActionRecord&) = default;
};

struct SystemStatus {
  std::string system;  // "stop_to_entry", "trailing", "smart", "take_profit"
  std::string state;   // "off", "waiting", "watching", "proposing", "blocked", "needs_stop", "done"
  std::string detail;
  std::optional<double> proposal;
};

struct StopPlan {
  std::vector<std::string> reasons;  // the proposal's sentence, then the winner sentence
  std::string system;
  double price = 0;
};

struct ClosePlan {
  std::vector<std::string> reasons;  // three sentences
  double share = 0;                  // fraction of the position
};

struct PlanResult {
  std::vector<SystemStatus> systems;  // four, in system order
  std::optional<StopPlan> stop_plan;
  std::optional<ClosePlan> close_plan;
  LastActionRecord record;
};

// The closed bars of a timeframe around the entry, oldest first.
using BarLoader = std::function<std::vector<BarRow>(std::string_view timeframe)>;

struct PlanContext {
  PlanPosition position;
  RestingStop resting;
  std::optional<double> last_price;
  BarLoader bar_loader;
  std::int64_t now_ms = 0;
  double liquidation_limit = 0;  // share of the way from entry to liquidation, in (0, 1]
  double row_height = 0;         // TPO row height in price; 0 when unavailable
  FlowReviewInput review;
};

struct SmartStop {
  std::string kind;  // "low" or "high"
  double pivot = 0;
  std::uint64_t single_prints = 0;
  double leg_end = 0;
  double stop = 0;
};

// The last price when the trigger is last and one is present, else the mark.
double trigger_price(const PlanPosition& position, std::optional<double> last_price, StopTrigger trigger);
// The move in the trade's favour in percent; 0 when the price or the entry is unusable.
double favourable_move_pct(const PlanPosition& position, double trigger_price);

PlanResult plan_stop_systems(const PlanContext& context, const AutoRiskSettings& settings,
                             const LastActionRecord& record);

// The operator's own stop: a positive finite price on the protective side of the mark by more
// than 0.02 %, within the liquidation limit. No text: it passes.
std::optional<std::string> check_requested_stop(const PlanPosition& position, double liquidation_limit, double price);
std::optional<std::string> check_liquidation_distance(const PlanPosition& position, double liquidation_limit,
                                                      double price);

std::optional<std::string> find_confirmed_swing(const PlanPosition& position, const std::vector<BarRow>& bars);
std::optional<SmartStop> find_smart_stop(PositionSide side, const std::vector<BarRow>& bars, double row_height,
                                         double fib);
std::uint64_t count_single_prints(const std::vector<BarRow>& bars, std::size_t index, bool at_low,
                                  double row_height);

}  // namespace qel::auto_risk
