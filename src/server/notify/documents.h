#pragma once
// The stored documents of the notifications beside the vault: the routing settings
// ("notify-routes", two-space indent) and the night mode of the level alarms
// ("night-mode.json", {"night":true}); and the spent-alert set.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "json/reader.h"
#include "server/notify/settings.h"
#include "store/doc_store.h"

namespace qel::notify {

inline constexpr std::string_view kRoutesDocument = "notify-routes";

// The stored settings, pruned; the defaults when the document is absent, unreadable or not the
// settings' JSON form (the file is left as it is).
Settings notify_settings_load(const TenantStore& store);
// Replaces "notify-routes" whole; the store error's text on failure.
Expected<void, std::string> notify_settings_save(const TenantStore& store, const Settings& settings);
// The document's bytes.
std::string notify_settings_document(const Settings& settings);
// {"enabled","routes","ntfy_priority","verified"} as a value of the answers.
Json notify_status_view(const Settings& settings);

// The night mode of the level alarms.
struct NightMode {
  explicit NightMode(TenantStore s, bool on) : store(std::move(s)), night(on) {}
  TenantStore store;          // the installation's own store, kept for every write
  std::atomic<bool> night;    // read without a lock
  std::mutex switching;       // one switch (flag and write) at a time
};

std::shared_ptr<NightMode> open_night_mode(const std::filesystem::path& data_dir);
// Off when the document is absent, unreadable, or has no boolean "night".
std::shared_ptr<NightMode> read_night_mode(TenantStore store);
// Sets the flag, then writes {"night":…}; a failed write is logged at WARN, not returned.
void remember_night_mode(NightMode& mode, bool night);
// The two level-alarm sounds for a mode: {upside, downside}.
std::pair<std::string_view, std::string_view> level_sounds(bool night);

// The ids of spent alerts; nothing in this system adds to it yet.
using SpentAlertSet = Guarded<std::set<std::string>>;
// A copy in byte-wise order; empty when the lock is broken.
std::vector<std::string> spent_alert_ids(SpentAlertSet& set);

}  // namespace qel::notify
