/*
 * Translates Settings to and from JSON, where each kind's route set travels as an array. Answers
 * route lookups with a fallback set for kinds that have none. Pruning drops channel names the
 * catalogue does not know, both from routes and from confirmations.
 */
#include "server/notify/settings.h"

#include <optional>
#include <vector>

#include "json/decode.h"
#include "json/writer.h"
#include "server/notify/catalogue.h"

namespace qel::notify {
namespace {

// The settings as they travel; the route sets arrive as arrays.
struct SettingsWire {
  bool enabled = false;
  std::map<std::string, std::vector<std::string>> routes;
  std::uint8_t ntfy_priority = 5;
  // Defaulted, so a document without verified still decodes, with no channel confirmed.
  std::map<std::string, std::int64_t> verified;
};

constexpr auto json_record(JsonType<SettingsWire>) {
  return json_record_spec("Settings", json_required("enabled", &SettingsWire::enabled),
                          json_required("routes", &SettingsWire::routes),
                          json_required("ntfy_priority", &SettingsWire::ntfy_priority),
                          json_defaulted("verified", &SettingsWire::verified));
}

}  // namespace

bool json_decode(JsonDecoder& d, Settings& out) {
  SettingsWire wire;
  // A failed read returns before out is touched, so out keeps its previous contents.
  if (!d.read(wire)) return false;
  out.enabled = wire.enabled;
  out.routes.clear();
  for (auto& [kind, names] : wire.routes) {
    out.routes.emplace(kind, ChannelSet(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())));
  }
  out.ntfy_priority = wire.ntfy_priority;
  out.verified = std::move(wire.verified);
  return true;
}

void write_json(JsonWriter& w, const Settings& s) {
  w.begin_object();
  w.field("enabled", s.enabled);
  w.key("routes");
  w.begin_object();
  for (const auto& [kind, names] : s.routes) {
    w.key(kind);
    w.begin_array();
    for (const auto& n : names) w.value(n);
    w.end_array();
  }
  w.end_object();
  // Widened so that the writer emits a number rather than a character.
  w.field("ntfy_priority", static_cast<unsigned>(s.ntfy_priority));
  w.key("verified");
  w.begin_object();
  for (const auto& [channel, at] : s.verified) w.field(channel, at);
  w.end_object();
  w.end_object();
}

ChannelSet default_route_set() { return ChannelSet{"desktop", "sound"}; }

ChannelSet routes_for_kind(const Settings& settings, std::string_view kind) {
  for (const auto& [k, names] : settings.routes) {
    // Only an absent kind falls back. A kind present with an empty set, for example after pruning,
    // gets no channels.
    if (k == kind) return names;
  }
  return default_route_set();
}

void prune_routes(Settings& settings) {
  for (auto& [kind, names] : settings.routes) {
    std::erase_if(names, [](const std::string& n) { return channel_by_kind(n) == nullptr; });
  }
  // Kinds themselves are kept even when pruning empties their set.
  std::erase_if(settings.verified, [](const auto& e) { return channel_by_kind(e.first) == nullptr; });
}

}  // namespace qel::notify
