#pragma once
// The routing settings: the master switch, the channels of each alarm kind, the ntfy priority
// and when each channel was confirmed; their JSON form and the routing rules.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace qel {
class JsonDecoder;
class JsonWriter;
}  // namespace qel

namespace qel::notify {

using ChannelSet = std::set<std::string>;

struct Settings {
  bool enabled = false;                          // while false no alarm is queued for delivery
  std::map<std::string, ChannelSet> routes;      // alarm-kind id -> channel names
  std::uint8_t ntfy_priority = 5;
  std::map<std::string, std::int64_t> verified;  // channel -> ms of its confirmation

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The JSON form: an object with "enabled", "routes", "ntfy_priority" required and "verified"
// optional (a key given twice refused, unknown keys skipped), or an array of those values in
// that order (three or four). A channel name repeated in one array counts once.
bool json_decode(JsonDecoder& d, Settings& out);
// {"enabled","routes","ntfy_priority","verified"}, in map and set order.
void write_json(JsonWriter& w, const Settings& settings);

// {"desktop", "sound"}: the page's own popup and sound.
ChannelSet default_route_set();
// The kind's set (exact match), even an empty one; the default set for a kind without entry.
ChannelSet routes_for_kind(const Settings& settings, std::string_view kind);
// Removes channel names the catalogue lacks from every route set and from `verified`; kinds stay.
void prune_routes(Settings& settings);

}  // namespace qel::notify
