#pragma once
// The automatic risk settings as a document: their JSON reading (one set of rules for the file
// "auto-risk.json" and the body of PUT /api/auto-risk), the range checks, the JSON view, and
// loading and saving through the installation's own store.
#include <optional>
#include <string>
#include <string_view>

#include "analysis/auto_risk/settings.h"
#include "core/expected.h"
#include "json/decode.h"
#include "json/writer.h"
#include "store/doc_store.h"

namespace qel::auto_risk {

inline constexpr std::string_view kSettingsFile = "auto-risk.json";

// The thirteen timeframes stop to entry may use, in the order of the page's choices.
inline constexpr std::string_view kStopToEntryTimeframes[] = {"10s", "30s", "1m",  "3m",  "5m", "10m", "15m",
                                                              "24m", "30m", "1h",  "2h",  "3h", "4h"};

// The choices are their lower-case texts, spelled exactly.
bool json_decode(JsonDecoder& d, StopTrigger& out);
bool json_decode(JsonDecoder& d, SmartMode& out);
bool json_decode(JsonDecoder& d, Strictness& out);

// Every key optional (absent: its default, never the value in force), null refused, unknown
// keys skipped; "struct Settings" and its groups' names in the reader's messages.
constexpr auto json_record(JsonType<StopToEntry>) {
  return json_record_spec("StopToEntry", json_defaulted("on", &StopToEntry::on),
                          json_defaulted("timeframe", &StopToEntry::timeframe),
                          json_defaulted("min_move_pct", &StopToEntry::min_move_pct));
}
constexpr auto json_record(JsonType<Trailing>) {
  return json_record_spec("Trailing", json_defaulted("on", &Trailing::on),
                          json_defaulted("distance_pct", &Trailing::distance_pct),
                          json_defaulted("min_move_pct", &Trailing::min_move_pct));
}
constexpr auto json_record(JsonType<Smart>) {
  return json_record_spec("Smart", json_defaulted("on", &Smart::on), json_defaulted("mode", &Smart::mode),
                          json_defaulted("fib", &Smart::fib), json_defaulted("min_move_pct", &Smart::min_move_pct));
}
constexpr auto json_record(JsonType<TakeProfit>) {
  return json_record_spec("TakeProfit", json_defaulted("on", &TakeProfit::on),
                          json_defaulted("share_pct", &TakeProfit::share_pct),
                          json_defaulted("strictness", &TakeProfit::strictness),
                          json_defaulted("min_move_pct", &TakeProfit::min_move_pct));
}
constexpr auto json_record(JsonType<AutoRiskSettings>) {
  return json_record_spec("Settings", json_defaulted("trigger", &AutoRiskSettings::trigger),
                          json_defaulted("fees_pct", &AutoRiskSettings::fees_pct),
                          json_defaulted("stop_to_entry", &AutoRiskSettings::stop_to_entry),
                          json_defaulted("trailing", &AutoRiskSettings::trailing),
                          json_defaulted("smart", &AutoRiskSettings::smart),
                          json_defaulted("take_profit", &AutoRiskSettings::take_profit));
}

// Passes when `value` is finite and within [low, high]; else "The {name} must be between {low}
// and {high}. The value given was {value}." in the shortest plain spelling of each number.
std::optional<std::string> range_error_text(std::string_view name, double value, double low, double high);

// The message of the first check that fails, in the order of the checks.
std::optional<std::string> validate_auto_risk_settings(const AutoRiskSettings& s);

// The settings as the file holds them: keys in order, whole numbers keeping a fraction.
Json auto_settings_view(const AutoRiskSettings& s);
// The file's text: the view indented by two spaces, no line end after the closing brace.
std::string auto_settings_document(const AutoRiskSettings& s);

// The settings of "auto-risk.json" in the store: the defaults when the file is missing,
// unreadable or does not decode, and also (with a WARN naming the file and the failed check)
// when it decodes to settings that fail the checks, so a bad file never switches a system on.
AutoRiskSettings load_auto_risk_settings(const TenantStore& store);

// Writes "auto-risk.json" whole; the store's error text on failure.
Expected<void, std::string> save_auto_risk_settings(const AutoRiskSettings& s, const TenantStore& store);

}  // namespace qel::auto_risk
