#pragma once
// Alarm delivery: the background task that drains the alarm queue, and the delivery of one
// alarm over the channels routed for its kind (or over one named channel, for the test and
// confirmation routes), with the set-up and confirmation checks, one retry of a failed routed
// send, and every outcome recorded on its channel.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/notify/channels/senders.h"
#include "server/notify/notifier.h"

namespace qel::notify {

// What delivery takes besides its inputs; each has its production default.
struct DeliverySettings {
  SendSettings send;
  std::chrono::milliseconds retry_pause{2'000};
  // Waits the pause before a retry; empty: a timer of the current executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  // ms since 1970 for the task's deliveries; empty: the wall clock (0 before 1970).
  std::function<std::int64_t()> now_ms;
};

// Channel name -> outcome, only for channels that were sent to or refused.
using DeliveryResult = std::map<std::string, SendOutcome>;

boost::asio::awaitable<DeliveryResult> deliver_alarm(std::optional<std::string_view> channel, std::int64_t now_ms,
                                                     Notifier& notifier, const CredentialLookup& lookup,
                                                     const Alarm& alarm, const DeliverySettings& settings);

// Takes the alarms one at a time until the queue is closed; every alarm gets a fresh
// environment map of `work_dir` and a fresh copy of the credentials; failures are logged.
boost::asio::awaitable<void> alarm_delivery_task(std::filesystem::path work_dir,
                                                 std::shared_ptr<AlarmReceiver> receiver,
                                                 std::shared_ptr<Notifier> notifier, DeliverySettings settings);

// The lookup that delivery and the routes read: the credentials now and `work_dir`'s ".env"
// overlaid by the process environment.
CredentialLookup fresh_lookup(Notifier& notifier, const std::filesystem::path& work_dir);

}  // namespace qel::notify
