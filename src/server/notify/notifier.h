#pragma once
// The notification service of the process: routing settings, per-channel delivery results,
// credentials, pending confirmation codes, the count of alarms that could not be queued and the
// vault's plain-storage flag, each behind its own lock, beside the sending end of the alarm
// queue. A lock found broken (a holder failed inside it) is not an error: each operation
// answers its stated default or leaves its work undone. One lock is held at a time, except
// that the channel status view holds the results lock while it takes the settings and codes
// locks.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/guarded.h"
#include "server/notify/alarm.h"
#include "server/notify/catalogue.h"
#include "server/notify/queue.h"
#include "server/notify/settings.h"

namespace qel::notify {

// The last delivery outcome of one channel.
struct ChannelResult {
  std::optional<std::int64_t> last_ok_ms;
  std::optional<std::int64_t> last_error_ms;
  std::optional<std::string> last_error;
  std::uint64_t sent = 0;    // saturating
  std::uint64_t failed = 0;  // saturating
};

// A confirmation code that waits for a channel.
struct PendingCode {
  std::string code;
  std::int64_t expiry = 0;       // the last ms at which it is accepted
  std::uint8_t wrong_tries = 0;  // saturating at 255
};

// How long a code waits, and how many wrong codes discard it.
inline constexpr std::int64_t kCodeValidityMs = 600'000;
inline constexpr std::uint8_t kCodeTries = 5;

struct Notifier {
  explicit Notifier(AlarmSender sender) : alarm_sender(std::move(sender)) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Guarded<Settings> settings;                              // settings lock
  Guarded<std::map<std::string, ChannelResult>> results;   // results lock
  Guarded<CredentialMap> credentials;                      // credentials lock
  Guarded<std::map<std::string, PendingCode>> codes;       // codes lock
  Guarded<std::uint64_t> dropped;                          // queue lock: alarms not queued
  std::optional<AlarmSender> alarm_sender;                 // set at construction, read without a lock
  Guarded<bool> plain{std::in_place, true};                // plain-flag lock
};

struct NewNotifier {
  std::shared_ptr<Notifier> notifier;
  std::shared_ptr<AlarmReceiver> receiver;  // for the delivery task
};

// A Notifier with the default settings, nothing stored, plain true, and a fresh queue of 256.
NewNotifier new_notifier();

// Prunes the settings, then replaces the held ones (a broken lock keeps the current ones).
void install_notify_settings(Notifier& n, Settings settings);
// A copy of the settings; the defaults when the lock is broken.
Settings notify_settings_snapshot(Notifier& n);
// `enabled`; false when the lock is broken.
bool notifications_enabled(Notifier& n);

// Records one attempt on a channel: success when `error` is none.
void record_channel_result(Notifier& n, std::string_view channel, std::int64_t at_ms,
                           std::optional<std::string> error);

bool credentials_plain(Notifier& n);
std::uint64_t dropped_alarm_count(Notifier& n);
// Stores or clears (blank) each field under its key, trimmed; any change revokes the channel's
// confirmation and drops its pending code. Answers a copy of the whole map.
CredentialMap store_credential_fields(Notifier& n, std::string_view channel,
                                      const std::map<std::string, std::string>& fields);
CredentialMap credentials_snapshot(Notifier& n);
void install_credentials(Notifier& n, CredentialMap map, bool plain);
// Sets the plain-storage flag after a save of the vault.
void set_credentials_plain(Notifier& n, bool plain);

// Queues a copy for delivery without waiting, or counts it as dropped; nothing while
// notifications are off.
void raise_alarm(Notifier& n, const Alarm& alarm);

// ---- Confirmation codes

// Keeps `code` for the channel until now + 10 minutes, replacing a waiting one.
void store_pending_code(Notifier& n, std::string_view channel, std::string code, std::int64_t now_ms);
// Checks a typed code; on a match the channel is confirmed at `now_ms`. A refusal is the
// operator's text.
Expected<void, std::string> confirm_code(Notifier& n, std::string_view channel, std::string_view typed,
                                         std::int64_t now_ms);
// Whether a code waits for the channel and has not expired.
bool code_awaiting(Notifier& n, std::string_view channel, std::int64_t now_ms);

}  // namespace qel::notify
