#pragma once
// The planning job of a pass: gathers the planner's inputs from "weights.toml" and the chart's
// footprint (the sizing limit, the last price, the TPO row height, recent divergences), runs the
// planner and hands back the plan with its notes. Runs on the blocking pool; touches nothing
// shared but the files and the footprint source it reads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "analysis/auto_risk/planner.h"
#include "core/expected.h"
#include "server/auto_risk/state.h"

namespace qel::auto_risk {

struct PlannedPass {
  PlanResult plan;
  std::vector<std::string> notes;
  double reference = 0;     // the trigger price
  double move_pct = 0;      // the move in the trade's favour
  double slippage_pct = 0;  // allowance of a take-profit close at market
};
// The plan, or the text that stopped the planning (the sizing limit's).
using RiskPassOutcome = Expected<PlannedPass, std::string>;

struct RiskJobInput {
  PlanPosition position;
  RestingStop resting;
  AutoRiskSettings settings;
  LastActionRecord record;
  std::filesystem::path config_dir;
  FootprintReader read_footprint;
  std::int64_t now_ms = 0;
  // Fills in review inputs that no part of this program gathers (tests); none: left as read.
  std::function<void(FlowReviewInput&)> review_inputs;
};

RiskPassOutcome evaluate_risk_systems_task(const RiskJobInput& input);

// Bar length of a timeframe in ms: "10s" 10000, "30s" 30000, else its minutes; none unknown.
std::optional<std::int64_t> bar_length_ms(std::string_view timeframe);
// The closed bars of a timeframe reaching back at least 200 bars and 10 bars before entry,
// never more than 5000 bars.
std::vector<BarRow> load_closed_bars(const FootprintReader& read, std::string_view timeframe, std::int64_t now_ms,
                                     std::int64_t updated_ms);
// The window's start of load_closed_bars, in ms.
std::optional<std::int64_t> closed_bars_start_ms(std::string_view timeframe, std::int64_t now_ms,
                                                 std::int64_t updated_ms);
// Every bar the footprint from `since_ms` (rounded up to whole seconds) gives; none on error.
std::vector<BarRow> footprint_bar_rows(const FootprintReader& read, std::string_view timeframe, std::int64_t since_ms);
// The bars whose open + length is at or before now.
std::vector<BarRow> drop_unclosed_bars(std::vector<BarRow> bars, std::string_view timeframe, std::int64_t now_ms);

struct TpoSession {
  std::string id;
  std::string label;
  std::string colour = "#4c8dff";
  bool enabled = false;
  std::uint32_t day_start_utc_minutes = 0;
};
struct TpoSettings {
  std::uint32_t row_height_ticks = 0;
  std::uint64_t value_area_thousandths = 0;
  std::uint32_t period_minutes = 0;
  std::vector<TpoSession> sessions;
};
// The [tpo] section of weights.toml, checked in order; the first failure's text.
Expected<TpoSettings, std::string> read_tpo_settings(const toml::table& document);
Expected<std::uint32_t, std::string> read_tpo_period_minutes(const toml::table& tpo);

}  // namespace qel::auto_risk
