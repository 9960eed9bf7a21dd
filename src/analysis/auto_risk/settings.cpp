/*
 * Maps the automatic risk enums to their texts and the smart mode to its bar timeframe, builds the
 * default settings, and tells whether any of the four systems is on.
 */
#include "analysis/auto_risk/settings.h"

namespace qel::auto_risk {

// Only Last gives "last"; every other value, Mark included, reads as "mark".
std::string_view trigger_text(StopTrigger t) { return t == StopTrigger::Last ? "last" : "mark"; }

std::string_view smart_mode_text(SmartMode m) {
  switch (m) {
    case SmartMode::Tight: return "tight";
    case SmartMode::Loose: return "loose";
    // Standard breaks out to the shared return below, which also catches any value no case names,
    // as in the two switches that follow.
    case SmartMode::Standard: break;
  }
  return "standard";
}

std::string_view strictness_text(Strictness s) {
  switch (s) {
    case Strictness::Aggressive: return "aggressive";
    case Strictness::Lenient: return "lenient";
    case Strictness::Standard: break;
  }
  return "standard";
}

std::string_view smart_mode_timeframe(SmartMode m) {
  switch (m) {
    case SmartMode::Tight: return "15m";
    case SmartMode::Loose: return "1h";
    case SmartMode::Standard: break;
  }
  return "30m";
}

AutoRiskSettings default_auto_risk_settings() { return AutoRiskSettings{}; }
StopToEntry default_stop_to_entry() { return StopToEntry{}; }

bool any_system_on(const AutoRiskSettings& s) {
  return s.stop_to_entry.on || s.trailing.on || s.smart.on || s.take_profit.on;
}

}  // namespace qel::auto_risk
