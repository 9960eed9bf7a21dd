/*
 * Keeps a bounded in-memory feed of alarms with increasing ids, and hands each pushed alarm to the
 * notifier once one is attached. push_alarm decides popup and sound from the routing settings,
 * stores the alarm under the feed's lock, then raises it after the lock is released. The readers
 * copy the alarms newer than a given id and report the last id handed out.
 */
#include "server/notify/feed.h"

#include <limits>

namespace qel::notify {

bool AlarmFeed::attach(std::shared_ptr<Notifier> notifier) {
  std::lock_guard g(cell_mutex_);
  // Only the first attach succeeds and later ones return false; the raw pointer is stored with
  // release ordering once the owning pointer is set.
  if (cell_) return false;
  cell_ = std::move(notifier);
  attached_.store(cell_.get(), std::memory_order_release);
  return true;
}

bool attach_notifier(AlarmFeed& feed, std::shared_ptr<Notifier> notifier) { return feed.attach(std::move(notifier)); }

Notifier* attached_notifier(const AlarmFeed& feed) { return feed.attached(); }

bool kind_shows_popup(const Settings& settings, std::string_view kind) {
  return routes_for_kind(settings, kind).contains("desktop");
}

bool kind_plays_sound(const Settings& settings, std::string_view kind) {
  return routes_for_kind(settings, kind).contains("sound");
}

void push_alarm(AlarmFeed& feed, Alarm alarm) {
  if (Notifier* n = attached_notifier(feed)) {
    const Settings snapshot = notify_settings_snapshot(*n);
    alarm.popup = kind_shows_popup(snapshot, alarm.kind);
    alarm.play = kind_plays_sound(snapshot, alarm.kind);
  } else {
    // Without a notifier there are no routes to consult, so the alarm both pops up and plays.
    alarm.popup = true;
    alarm.play = true;
  }
  {
    auto l = feed.feed.lock();
    if (l.broken()) return;
    alarm.id = l->next_id;
    // The id counter stops at the largest value instead of wrapping around to zero.
    if (l->next_id != std::numeric_limits<std::uint64_t>::max()) ++l->next_id;
    l->alarms.push_back(alarm);
    while (l->alarms.size() > kFeedCapacity) l->alarms.pop_front();
  }
  // The alarm is raised after the lock is released, so the notifier's work never holds up feed
  // readers.
  if (Notifier* n = attached_notifier(feed)) raise_alarm(*n, alarm);
}

namespace {

std::vector<Alarm> since_locked(const FeedState& s, std::uint64_t since) {
  std::vector<Alarm> out;
  for (const Alarm& a : s.alarms) {
    // The comparison is strictly greater, so passing the latest id returns no alarms.
    if (a.id > since) out.push_back(a);
  }
  return out;
}

}  // namespace

std::vector<Alarm> notifications_since(AlarmFeed& feed, std::uint64_t since) {
  auto l = feed.feed.lock();
  if (l.broken()) return {};
  return since_locked(*l, since);
}

std::uint64_t latest_notification_id(AlarmFeed& feed) {
  auto l = feed.feed.lock();
  if (l.broken()) return 0;
  return l->next_id - 1;
}

FeedView feed_view(AlarmFeed& feed, std::optional<std::uint64_t> since) {
  auto l = feed.feed.lock();
  if (l.broken()) return {};
  FeedView v;
  // Without a since id, the view carries only the latest id and no alarms.
  if (since) v.alarms = since_locked(*l, *since);
  v.latest = l->next_id - 1;
  return v;
}

}  // namespace qel::notify
