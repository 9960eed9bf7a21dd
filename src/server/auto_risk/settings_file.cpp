/*
 * Reads, checks, renders and stores the automatic risk settings. The enum readers turn a JSON
 * choice into an enum by its position in a list of texts. Validation runs a fixed sequence of
 * checks and stops at the first failure. The view renders settings as a JSON object, saving writes
 * that view as an indented document, and loading falls back to the defaults on any failure.
 */
#include "server/auto_risk/settings_file.h"

#include <cmath>

#include "json/plain_number.h"
#include "server/log/log.h"

namespace qel::auto_risk {
namespace {

// The enum's values must follow the order of the texts: "last" is index 1 and so becomes the
// StopTrigger of value 1, and reordering either list changes the meaning.
template <class E>
bool read_enum(JsonDecoder& d, E& out, std::initializer_list<std::string_view> texts) {
  std::size_t index = 0;
  if (!d.read_choice(index, texts)) return false;
  out = static_cast<E>(index);
  return true;
}

// The store key naming the settings file.
StateKey settings_key() { return StateKey{StateKey::File{std::string(kSettingsFile)}}; }

}  // namespace

bool json_decode(JsonDecoder& d, StopTrigger& out) { return read_enum(d, out, {"mark", "last"}); }
bool json_decode(JsonDecoder& d, SmartMode& out) { return read_enum(d, out, {"tight", "standard", "loose"}); }
bool json_decode(JsonDecoder& d, Strictness& out) { return read_enum(d, out, {"aggressive", "standard", "lenient"}); }

// Both bounds are inclusive and NaN fails isfinite: fees of 2 pass, 2.01 or NaN fail.
std::optional<std::string> range_error_text(std::string_view name, double value, double low, double high) {
  if (std::isfinite(value) && low <= value && value <= high) return std::nullopt;
  return "The " + std::string(name) + " must be between " + format_plain_double(low) + " and " +
         format_plain_double(high) + ". The value given was " + format_plain_double(value) + ".";
}

std::optional<std::string> validate_auto_risk_settings(const AutoRiskSettings& s) {
  if (auto e = range_error_text("round-trip fees", s.fees_pct, 0, 2)) return e;
  bool known = false;
  std::string all;
  // The loop runs to the end even after a match, because the full list is needed for the message.
  for (std::string_view tf : kStopToEntryTimeframes) {
    known = known || tf == s.stop_to_entry.timeframe;
    if (!all.empty()) all += ", ";
    all += tf;
  }
  if (!known)
    return "The stop-to-entry timeframe must be one of " + all + ". The value given was " + s.stop_to_entry.timeframe + ".";
  if (auto e = range_error_text("stop-to-entry minimum move", s.stop_to_entry.min_move_pct, 0, 20)) return e;
  if (auto e = range_error_text("trailing distance", s.trailing.distance_pct, 0.05, 10)) return e;
  if (auto e = range_error_text("trailing minimum move", s.trailing.min_move_pct, 0, 20)) return e;
  if (auto e = range_error_text("smart stop fib", s.smart.fib, 0.5, 1.5)) return e;
  if (auto e = range_error_text("smart stop minimum move", s.smart.min_move_pct, 0, 20)) return e;
  if (auto e = range_error_text("take-profit share", s.take_profit.share_pct, 1, 100)) return e;
  if (auto e = range_error_text("take-profit minimum move", s.take_profit.min_move_pct, 0, 20)) return e;
  return std::nullopt;
}

Json auto_settings_view(const AutoRiskSettings& s) {
  Json v = Json::object();
  v["trigger"] = std::string(trigger_text(s.trigger));
  v["fees_pct"] = s.fees_pct;
  Json ste = Json::object();
  ste["on"] = s.stop_to_entry.on;
  ste["timeframe"] = s.stop_to_entry.timeframe;
  ste["min_move_pct"] = s.stop_to_entry.min_move_pct;
  v["stop_to_entry"] = std::move(ste);
  Json tr = Json::object();
  tr["on"] = s.trailing.on;
  tr["distance_pct"] = s.trailing.distance_pct;
  tr["min_move_pct"] = s.trailing.min_move_pct;
  v["trailing"] = std::move(tr);
  Json sm = Json::object();
  sm["on"] = s.smart.on;
  sm["mode"] = std::string(smart_mode_text(s.smart.mode));
  sm["fib"] = s.smart.fib;
  sm["min_move_pct"] = s.smart.min_move_pct;
  v["smart"] = std::move(sm);
  Json tp = Json::object();
  tp["on"] = s.take_profit.on;
  tp["share_pct"] = s.take_profit.share_pct;
  tp["strictness"] = std::string(strictness_text(s.take_profit.strictness));
  tp["min_move_pct"] = s.take_profit.min_move_pct;
  v["take_profit"] = std::move(tp);
  return v;
}

std::string auto_settings_document(const AutoRiskSettings& s) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  w.value(auto_settings_view(s));
  return out;
}

AutoRiskSettings load_auto_risk_settings(const TenantStore& store) {
  auto read = doc_read(store, settings_key());
  // Both a failed read and an absent document give the defaults.
  if (!read || !*read) return default_auto_risk_settings();
  auto decoded = decode_json<AutoRiskSettings>((*read)->bytes);
  if (!decoded) return default_auto_risk_settings();
  if (auto failed = validate_auto_risk_settings(*decoded)) {
    log::warn("automatic risk settings fail their checks, so every system starts off with the defaults",
              log::field("file", std::string(kSettingsFile)), log::field("check", *failed));
    return default_auto_risk_settings();
  }
  return std::move(*decoded);
}

Expected<void, std::string> save_auto_risk_settings(const AutoRiskSettings& s, const TenantStore& store) {
  // The whole document is rewritten on each save, so the file always holds every key.
  auto written = doc_write(store, settings_key(), auto_settings_document(s));
  if (!written) return unexpected(store_error_text(written.error()));
  return {};
}

}  // namespace qel::auto_risk
