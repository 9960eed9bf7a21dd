/*
 * Loads, saves and renders the tenant's notification routing settings, keeps the night-mode flag
 * of the level alarms both in memory and in the store, and copies the spent-alert set. Settings
 * travel through the store as one JSON document under a fixed name. Night mode is read into a
 * shared object at open, and remember_night_mode then updates its atomic flag and rewrites its
 * document while holding that object's mutex.
 */
#include "server/notify/documents.h"

#include "json/decode.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "server/notify/alarm.h"

namespace qel::notify {
namespace {

StateKey routes_key() { return StateKey{StateKey::File{std::string(kRoutesDocument)}}; }

}  // namespace

Settings notify_settings_load(const TenantStore& store) {
  Settings s;
  auto read = doc_read(store, routes_key());
  if (read && *read) {
    // A document that fails to decode leaves the defaults in place instead of failing the load,
    // and pruning runs on whichever settings result.
    if (auto parsed = decode_json<Settings>((*read)->bytes)) s = std::move(*parsed);
  }
  prune_routes(s);
  return s;
}

std::string notify_settings_document(const Settings& settings) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  write_json(w, settings);
  return out;
}

Expected<void, std::string> notify_settings_save(const TenantStore& store, const Settings& settings) {
  auto written = doc_write(store, routes_key(), notify_settings_document(settings));
  if (!written) return unexpected(store_error_text(written.error()));
  return {};
}

Json notify_status_view(const Settings& s) {
  Json j = Json::object();
  j["enabled"] = s.enabled;
  Json routes = Json::object();
  for (const auto& [kind, names] : s.routes) {
    Json arr = Json::array();
    for (const auto& n : names) arr.push_back(n);
    routes[kind] = std::move(arr);
  }
  j["routes"] = std::move(routes);
  j["ntfy_priority"] = static_cast<unsigned>(s.ntfy_priority);
  Json verified = Json::object();
  for (const auto& [channel, at] : s.verified) verified[channel] = at;
  j["verified"] = std::move(verified);
  return j;
}

std::shared_ptr<NightMode> open_night_mode(const std::filesystem::path& data_dir) {
  return read_night_mode(open_local_tenant(data_dir));
}

std::shared_ptr<NightMode> read_night_mode(TenantStore store) {
  bool night = false;
  auto read = doc_read(store, StateKey{StateKey::NightMode{}});
  if (read && *read) {
    // last_key_wins lets a document with a repeated "night" key still parse, with the later value
    // counting; a non-object document or a non-boolean value leaves night mode off.
    auto doc = read_json((*read)->bytes, JsonReadOptions{.last_key_wins = true});
    if (doc && doc->is_object()) {
      if (auto it = doc->find("night"); it != doc->end() && it->is_boolean()) night = it->get<bool>();
    }
  }
  return std::make_shared<NightMode>(std::move(store), night);
}

void remember_night_mode(NightMode& mode, bool night) {
  std::lock_guard g(mode.switching);
  // The flag changes before the write, so readers see the new mode even when the write fails; the
  // mutex keeps two switches from interleaving and leaving the flag and the document disagreeing.
  mode.night.store(night);
  auto written = doc_write(mode.store, StateKey{StateKey::NightMode{}}, night ? R"({"night":true})" : R"({"night":false})");
  if (!written) {
    log::event(log::Level::Warn, "qel_server::notify", "night mode not remembered: " + store_error_text(written.error()));
  }
}

std::pair<std::string_view, std::string_view> level_sounds(bool night) {
  if (night) return {alarm_sound_name(AlarmSound::NightSound_Up), alarm_sound_name(AlarmSound::NightSound_Down)};
  return {alarm_sound_name(AlarmSound::UpSideLevelHit), alarm_sound_name(AlarmSound::DownSideLevelHit)};
}

std::vector<std::string> spent_alert_ids(SpentAlertSet& set) {
  auto l = set.lock();
  // A broken lock yields an empty list rather than an error.
  if (l.broken()) return {};
  return std::vector<std::string>(l->begin(), l->end());
}

}  // namespace qel::notify
