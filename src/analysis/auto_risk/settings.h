#pragma once
// The operator's settings of the four automatic risk systems (stop to entry, trailing stop,
// smart stop, take profit) and the two settings they share. Plain values: the file, the checks
// and the JSON view live with the server's automatic risk block.
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::auto_risk {

// The price a protective stop triggers on.
enum class StopTrigger : std::uint8_t { Mark, Last };
// Chooses the timeframe of the smart stop's bars.
enum class SmartMode : std::uint8_t { Tight, Standard, Loose };
// How many confluences take profit requires.
enum class Strictness : std::uint8_t { Aggressive, Standard, Lenient };

std::string_view trigger_text(StopTrigger t);     // "mark", "last"
std::string_view smart_mode_text(SmartMode m);    // "tight", "standard", "loose"
std::string_view strictness_text(Strictness s);   // "aggressive", "standard", "lenient"
// The smart stop's timeframe of a mode: "15m", "30m", "1h".
std::string_view smart_mode_timeframe(SmartMode m);

struct StopToEntry {
  bool on = false;
  std::string timeframe = "5m";
  double min_move_pct = 0.5;
  friend bool operator==(const StopToEntry&, const StopToEntry&) = default;
};

struct Trailing {
  bool on = false;
  double distance_pct = 0.5;
  double min_move_pct = 0.5;
  friend bool operator==(const Trailing&, const Trailing&) = default;
};

struct Smart {
  bool on = false;
  SmartMode mode = SmartMode::Standard;
  double fib = 0.95;
  double min_move_pct = 0.5;
  friend bool operator==(const Smart&, const Smart&) = default;
};

struct TakeProfit {
  bool on = false;
  double share_pct = 10;
  Strictness strictness = Strictness::Standard;
  double min_move_pct = 0.5;
  friend bool operator==(const TakeProfit&, const TakeProfit&) = default;
};

struct AutoRiskSettings {
  StopTrigger trigger = StopTrigger::Mark;
  double fees_pct = 0;
  StopToEntry stop_to_entry;
  Trailing trailing;
  Smart smart;
  TakeProfit take_profit;
  friend bool operator==(const AutoRiskSettings&, const AutoRiskSettings&) = default;
};

// Every system off, every value at its default.
AutoRiskSettings default_auto_risk_settings();
StopToEntry default_stop_to_entry();

// Whether any of the four systems is on.
bool any_system_on(const AutoRiskSettings& s);

}  // namespace qel::auto_risk
