/*
 * Each operation on a Notifier takes one of its locks at a time and releases it before taking the
 * next, so even calls that touch credentials, settings and codes never hold two together. A broken
 * lock yields the declared default or skips the write. Counters saturate instead of wrapping.
 */
#include "server/notify/notifier.h"

#include <limits>

#include "core/text.h"

namespace qel::notify {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Stops at the largest value, so a long-running count never wraps back to zero.
void bump(std::uint64_t& v) {
  if (v != kMaxCount) ++v;
}

}  // namespace

NewNotifier new_notifier() {
  auto [sender, receiver] = make_alarm_queue(kAlarmQueueCapacity);
  return NewNotifier{std::make_shared<Notifier>(std::move(sender)), std::move(receiver)};
}

void install_notify_settings(Notifier& n, Settings settings) {
  prune_routes(settings);
  auto l = n.settings.lock();
  if (l.broken()) return;
  *l = std::move(settings);
}

Settings notify_settings_snapshot(Notifier& n) {
  auto l = n.settings.lock();
  if (l.broken()) return Settings{};
  return *l;
}

bool notifications_enabled(Notifier& n) {
  auto l = n.settings.lock();
  return !l.broken() && l->enabled;
}

void record_channel_result(Notifier& n, std::string_view channel, std::int64_t at_ms,
                           std::optional<std::string> error) {
  auto l = n.results.lock();
  if (l.broken()) return;
  auto it = l->find(std::string(channel));
  // The first result for a channel creates its entry. A success leaves an earlier error in place
  // and a failure leaves the last success time, so both stay visible.
  if (it == l->end()) it = l->emplace(std::string(channel), ChannelResult{}).first;
  ChannelResult& r = it->second;
  if (!error) {
    bump(r.sent);
    r.last_ok_ms = at_ms;
  } else {
    bump(r.failed);
    r.last_error_ms = at_ms;
    r.last_error = std::move(error);
  }
}

bool credentials_plain(Notifier& n) {
  auto l = n.plain.lock();
  return l.broken() ? true : *l;
}

std::uint64_t dropped_alarm_count(Notifier& n) {
  auto l = n.dropped.lock();
  return l.broken() ? 0 : *l;
}

CredentialMap store_credential_fields(Notifier& n, std::string_view channel,
                                      const std::map<std::string, std::string>& fields) {
  bool changed = false;
  {
    auto l = n.credentials.lock();
    if (l.broken()) return CredentialMap{};
    for (const auto& [field, text] : fields) {
      std::string key = credential_key(channel, field);
      const std::string_view trimmed = trim_white_space(text);
      // A blank or all-white-space value clears the field, and it counts as a change only if a
      // value was stored.
      if (trimmed.empty()) {
        changed |= l->erase(key) > 0;
        continue;
      }
      auto it = l->find(key);
      // Resubmitting the stored value, e.g. " abc " over a stored "abc", is no change and keeps
      // the channel's confirmation.
      if (it != l->end() && it->second == trimmed) continue;
      (*l)[std::move(key)] = std::string(trimmed);
      changed = true;
    }
  }
  // The credentials lock is already released here. A change withdraws the confirmation and any
  // waiting code, since both were tied to the old credentials.
  if (changed) {
    {
      auto l = n.settings.lock();
      if (!l.broken()) l->verified.erase(std::string(channel));
    }
    {
      auto l = n.codes.lock();
      if (!l.broken()) l->erase(std::string(channel));
    }
  }
  // Taken under a fresh hold of the lock, so it can include changes another caller made in
  // between.
  return credentials_snapshot(n);
}

CredentialMap credentials_snapshot(Notifier& n) {
  auto l = n.credentials.lock();
  if (l.broken()) return CredentialMap{};
  return *l;
}

void install_credentials(Notifier& n, CredentialMap map, bool plain) {
  {
    auto l = n.credentials.lock();
    if (!l.broken()) *l = std::move(map);
  }
  set_credentials_plain(n, plain);
}

void set_credentials_plain(Notifier& n, bool plain) {
  auto l = n.plain.lock();
  if (!l.broken()) *l = plain;
}

void raise_alarm(Notifier& n, const Alarm& alarm) {
  // While notifications are off the alarm is discarded without being counted as dropped; only a
  // full or closed queue adds to the count.
  if (!n.alarm_sender || !notifications_enabled(n)) return;
  if (n.alarm_sender->try_send(alarm) == SendResult::Queued) return;
  auto l = n.dropped.lock();
  if (!l.broken()) bump(*l);
}

void store_pending_code(Notifier& n, std::string_view channel, std::string code, std::int64_t now_ms) {
  auto l = n.codes.lock();
  if (l.broken()) return;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Saturates instead of overflowing, so a clock near the int64 limit still gets an expiry. A new
  // code replaces any waiting one and resets its wrong tries to 0.
  const std::int64_t expiry = now_ms > kMax - kCodeValidityMs ? kMax : now_ms + kCodeValidityMs;
  (*l)[std::string(channel)] = PendingCode{std::move(code), expiry, 0};
}

Expected<void, std::string> confirm_code(Notifier& n, std::string_view channel, std::string_view typed,
                                         std::int64_t now_ms) {
  {
    auto l = n.codes.lock();
    if (l.broken()) return unexpected(std::string("The confirmation state could not be read."));
    auto it = l->find(std::string(channel));
    if (it == l->end()) return unexpected(std::string("No code is waiting for this channel. Send one first."));
    PendingCode& p = it->second;
    // The expiry is inclusive: a code typed exactly at the expiry ms is still accepted.
    if (now_ms > p.expiry) {
      l->erase(it);
      return unexpected(std::string("That code has expired. Send another one."));
    }
    if (trim_white_space(typed) != p.code) {
      if (p.wrong_tries != 255) ++p.wrong_tries;
      // With 5 tries, the first wrong code answers "4 tries left"; the fifth erases the code, so a
      // new one must be sent.
      if (p.wrong_tries < kCodeTries) {
        return unexpected("That code does not match. You have " + std::to_string(kCodeTries - p.wrong_tries) +
                          " tries left.");
      }
      l->erase(it);
      return unexpected(std::string("Too many wrong codes were entered. Send another one."));
    }
    l->erase(it);
  }
  auto l = n.settings.lock();
  if (!l.broken()) l->verified[std::string(channel)] = now_ms;
  return {};
}

bool code_awaiting(Notifier& n, std::string_view channel, std::int64_t now_ms) {
  auto l = n.codes.lock();
  if (l.broken()) return false;
  auto it = l->find(std::string(channel));
  // An expired entry is reported absent but left in place; confirm_code is what removes it.
  return it != l->end() && now_ms <= it->second.expiry;
}

}  // namespace qel::notify
