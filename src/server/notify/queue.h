#pragma once
// The bounded alarm queue between the raising side and the delivery task: 256 alarms, a send
// that never waits and tells a full queue from one whose receiver is gone, and a receiver that
// waits without holding a thread.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "server/notify/alarm.h"

namespace qel::notify {

inline constexpr std::size_t kAlarmQueueCapacity = 256;

struct AlarmChannel;  // the shared queue itself

enum class SendResult : unsigned char { Queued, Full, Closed };

class AlarmSender {
 public:
  explicit AlarmSender(std::shared_ptr<AlarmChannel> channel) : channel_(std::move(channel)) {}
  // Puts the alarm into the queue without waiting.
  SendResult try_send(Alarm alarm) const;

 private:
  std::shared_ptr<AlarmChannel> channel_;
};

class AlarmReceiver {
 public:
  explicit AlarmReceiver(std::shared_ptr<AlarmChannel> channel) : channel_(std::move(channel)) {}
  // Closes the queue: the receiver is gone, every later send finds it closed.
  ~AlarmReceiver();
  AlarmReceiver(const AlarmReceiver&) = delete;
  AlarmReceiver& operator=(const AlarmReceiver&) = delete;

  // The next alarm, or none once the queue is closed.
  boost::asio::awaitable<std::optional<Alarm>> receive();
  // Closes the queue now (the owner ending delivery; tests).
  void close();

 private:
  std::shared_ptr<AlarmChannel> channel_;
};

// A fresh queue: its sending and receiving ends.
std::pair<AlarmSender, std::shared_ptr<AlarmReceiver>> make_alarm_queue(std::size_t capacity = kAlarmQueueCapacity);

}  // namespace qel::notify
