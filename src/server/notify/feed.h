#pragma once
// The machine's own alert feed: the last 64 alarms with their ids, and the set-once cell
// through which routes and the planning pass reach the Notifier. Raising never waits.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/guarded.h"
#include "server/notify/alarm.h"
#include "server/notify/notifier.h"

namespace qel::notify {

inline constexpr std::size_t kFeedCapacity = 64;

struct FeedState {
  std::deque<Alarm> alarms;  // oldest first, ids strictly increasing
  std::uint64_t next_id = 1;
};

class AlarmFeed {
 public:
  AlarmFeed() = default;
  AlarmFeed(const AlarmFeed&) = delete;
  AlarmFeed& operator=(const AlarmFeed&) = delete;

  Guarded<FeedState> feed;  // the feed lock

  // The set-once notifier cell.
  bool attach(std::shared_ptr<Notifier> notifier);
  Notifier* attached() const { return attached_.load(std::memory_order_acquire); }

 private:
  std::mutex cell_mutex_;  // serialises attach only
  std::shared_ptr<Notifier> cell_;
  std::atomic<Notifier*> attached_{nullptr};
};

// Puts the Notifier into the cell; false (and the cell unchanged) when one is there already.
bool attach_notifier(AlarmFeed& feed, std::shared_ptr<Notifier> notifier);
// The attached Notifier, or nullptr; never replaced once set.
Notifier* attached_notifier(const AlarmFeed& feed);

// Fills popup, play and id, keeps the alarm among the last 64 and raises it (the producer's
// one call). A broken feed lock drops the alarm.
void push_alarm(AlarmFeed& feed, Alarm alarm);

bool kind_shows_popup(const Settings& settings, std::string_view kind);
bool kind_plays_sound(const Settings& settings, std::string_view kind);

// Copies of the alarms whose id is greater than `since`, oldest first.
std::vector<Alarm> notifications_since(AlarmFeed& feed, std::uint64_t since);
// next id - 1 (0 before the first push; 0 when the lock is broken).
std::uint64_t latest_notification_id(AlarmFeed& feed);

// Both under one hold of the feed lock (the feed route): with no `since`, no list is read.
struct FeedView {
  std::vector<Alarm> alarms;
  std::uint64_t latest = 0;
};
FeedView feed_view(AlarmFeed& feed, std::optional<std::uint64_t> since);

}  // namespace qel::notify
