/*
 * Delivers one alarm over each catalogue channel it is aimed at, and runs the loop that feeds
 * queued alarms into that delivery. alarm_delivery_task receives an alarm, builds a fresh
 * credential lookup, stamps the time and calls deliver_alarm. deliver_alarm reads one settings
 * snapshot from the notifier, picks the channels, checks set-up and confirmation, sends with one
 * retry, and records each outcome on the notifier before returning the per-channel map that the
 * task logs.
 */
#include "server/notify/channels/delivery.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.h"
#include "core/wall_clock.h"
#include "server/log/log.h"

namespace qel::notify {
namespace {

using boost::asio::awaitable;

// An injected sleep replaces the timer, so a caller can make the retry pause instant or
// observable; without one, a steady_timer on the coroutine's own executor waits retry_pause.
awaitable<void> pause(const DeliverySettings& s) {
  if (s.sleep) {
    co_await s.sleep(s.retry_pause);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, s.retry_pause);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// The environment map and the credentials are read again at each call, so a value changed in the
// page or in the environment file reaches the next delivery that calls this.
CredentialLookup fresh_lookup(Notifier& notifier, const std::filesystem::path& work_dir) {
  CredentialLookup lookup;
  lookup.env = load_env_map(work_dir);
  lookup.credentials = credentials_snapshot(notifier);
  return lookup;
}

awaitable<DeliveryResult> deliver_alarm(std::optional<std::string_view> channel, std::int64_t now_ms,
                                        Notifier& notifier, const CredentialLookup& lookup, const Alarm& alarm,
                                        const DeliverySettings& settings) {
  const Settings snapshot = notify_settings_snapshot(notifier);
  const ChannelSet routed = routes_for_kind(snapshot, alarm.kind);
  DeliveryResult result;
  for (const ChannelSpec& spec : channel_catalogue()) {
    // With a named channel only that id passes, whatever the routes say; otherwise a channel
    // passes only when the kind's routes contain it. Example: channel "ntfy" for a kind routed
    // only to discord still sends on ntfy alone.
    if (channel ? spec.id != *channel : !routed.contains(std::string(spec.id))) continue;
    // Channels marked local are never sent from here, and a disabled switch skips every channel,
    // even a named one, leaving the result map empty.
    if (spec.local || !snapshot.enabled) continue;
    SendOutcome outcome;
    if (auto missing = missing_fields(lookup, spec); !missing.empty()) {
      outcome = unexpected("This channel is not set up yet. It still needs " + join_texts(missing) + ".");
    } else if (!channel && !snapshot.verified.contains(std::string(spec.id))) {
      outcome = unexpected(std::string("This channel is not confirmed. Send a code and type it back first."));
    } else {
      outcome = co_await send_on_channel(spec.id, lookup, alarm, snapshot.ntfy_priority, settings.send);
      // Only routed sends get the single retry after the pause; a named send reports its first
      // failure at once.
      if (!outcome && !channel) {
        co_await pause(settings);
        outcome = co_await send_on_channel(spec.id, lookup, alarm, snapshot.ntfy_priority, settings.send);
      }
    }
    // Every sent or refused channel records its outcome, with success recorded as no error text,
    // before it enters the result.
    record_channel_result(notifier, spec.id, now_ms,
                          outcome ? std::nullopt : std::optional<std::string>(outcome.error()));
    result.insert_or_assign(std::string(spec.id), std::move(outcome));
  }
  co_return result;
}

awaitable<void> alarm_delivery_task(std::filesystem::path work_dir, std::shared_ptr<AlarmReceiver> receiver,
                                    std::shared_ptr<Notifier> notifier, DeliverySettings settings) {
  for (;;) {
    std::optional<Alarm> alarm = co_await receiver->receive();
    if (!alarm) co_return;
    const CredentialLookup lookup = fresh_lookup(*notifier, work_dir);
    const std::int64_t now = settings.now_ms ? settings.now_ms() : wall_clock_ms();
    const DeliveryResult result = co_await deliver_alarm(std::nullopt, now, *notifier, lookup, *alarm, settings);
    for (const auto& [channel, outcome] : result) {
      if (outcome) continue;
      log::warn("alarm not delivered: " + outcome.error(), log::field("channel", channel),
                log::field("kind", alarm->kind));
    }
  }
}

}  // namespace qel::notify
