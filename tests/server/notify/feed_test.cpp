#include "server/notify/feed.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace qel::notify {
namespace {

Settings on_settings() {
  Settings s;
  s.enabled = true;
  return s;
}

Alarm make(const char* kind = "auto-risk") {
  return Alarm{.at_ms = 5, .kind = kind, .sound = "StopMoved", .title = "Stop moved", .body = "to 60000"};
}

std::vector<std::uint64_t> ids(const std::vector<Alarm>& alarms) {
  std::vector<std::uint64_t> out;
  for (const auto& a : alarms) out.push_back(a.id);
  return out;
}

TEST(AlarmFeed, EmptyThenKeepsTheLast64) {
  AlarmFeed feed;
  EXPECT_EQ(latest_notification_id(feed), 0u);
  EXPECT_TRUE(notifications_since(feed, 0).empty());
  for (int i = 0; i < 65; ++i) push_alarm(feed, make());
  EXPECT_EQ(latest_notification_id(feed), 65u);
  auto all = notifications_since(feed, 0);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().id, 2u);
  EXPECT_EQ(ids(notifications_since(feed, 60)), (std::vector<std::uint64_t>{61, 62, 63, 64, 65}));
  EXPECT_TRUE(notifications_since(feed, 65).empty());
  EXPECT_TRUE(notifications_since(feed, UINT64_MAX).empty());
  EXPECT_TRUE(all.front().popup && all.front().play);  // no notifier attached
}

TEST(AlarmFeed, AttachOnce) {
  AlarmFeed feed;
  EXPECT_EQ(attached_notifier(feed), nullptr);
  auto first = new_notifier();
  auto second = new_notifier();
  EXPECT_TRUE(attach_notifier(feed, first.notifier));
  EXPECT_FALSE(attach_notifier(feed, second.notifier));
  EXPECT_EQ(attached_notifier(feed), first.notifier.get());
}

TEST(AlarmFeed, PopupAndPlayFollowTheRoutes) {
  struct Case {
    std::optional<ChannelSet> route;
    bool popup, play;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {ChannelSet{"sms"}, false, false},
      {ChannelSet{}, false, false},
      {ChannelSet{"sound"}, false, true},
  };
  for (const auto& c : cases) {
    AlarmFeed feed;
    auto made = new_notifier();
    Settings s;
    if (c.route) s.routes["auto-risk"] = *c.route;
    install_notify_settings(*made.notifier, s);
    attach_notifier(feed, made.notifier);
    push_alarm(feed, make());
    auto got = notifications_since(feed, 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].popup, c.popup);
    EXPECT_EQ(got[0].play, c.play);
  }
}

struct RaisingFeed : ::testing::Test {
  AlarmFeed feed;
  NewNotifier made = new_notifier();
  Notifier& n = *made.notifier;
  void SetUp() override { attach_notifier(feed, made.notifier); }
  void enable() { install_notify_settings(n, on_settings()); }
};

TEST_F(RaisingFeed, DisabledAlarmsAreKeptButNeitherQueuedNorCounted) {
  for (int i = 0; i < 300; ++i) push_alarm(feed, make());
  EXPECT_EQ(dropped_alarm_count(n), 0u);
  EXPECT_EQ(latest_notification_id(feed), 300u);
  made.receiver->close();
  push_alarm(feed, make());
  EXPECT_EQ(dropped_alarm_count(n), 0u);
}

// Nobody receives: 256 wait, the 257th is counted and still in the feed.
TEST_F(RaisingFeed, A257thAlarmWithDeliveryStalledIsCountedAndStillInTheFeed) {
  enable();
  for (int i = 0; i < 256; ++i) push_alarm(feed, make());
  EXPECT_EQ(dropped_alarm_count(n), 0u);
  push_alarm(feed, make());
  EXPECT_EQ(dropped_alarm_count(n), 1u);
  EXPECT_EQ(notifications_since(feed, 256).size(), 1u);
}

TEST_F(RaisingFeed, AClosedQueueCountsEveryAlarm) {
  enable();
  made.receiver->close();
  push_alarm(feed, make());
  push_alarm(feed, make());
  EXPECT_EQ(dropped_alarm_count(n), 2u);
  EXPECT_EQ(made.notifier->alarm_sender->try_send(make()), SendResult::Closed);
}

TEST_F(RaisingFeed, QueuedAlarmsArriveInOrderWithTheirIds) {
  enable();
  push_alarm(feed, make("auto-risk"));
  push_alarm(feed, make("test"));
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(
      io,
      [rx = made.receiver]() -> boost::asio::awaitable<std::vector<Alarm>> {
        std::vector<Alarm> got;
        for (int i = 0; i < 2; ++i) got.push_back(*co_await rx->receive());
        co_return got;
      },
      boost::asio::use_future);
  io.run();
  auto got = fut.get();
  EXPECT_EQ(ids(got), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(got[1].kind, "test");
}

TEST(AlarmFeedBroken, BrokenFeedLock) {
  AlarmFeed feed;
  auto made = new_notifier();
  attach_notifier(feed, made.notifier);
  install_notify_settings(*made.notifier, on_settings());
  push_alarm(feed, make());
  feed.feed.mark_broken();
  push_alarm(feed, make());  // dropped: not kept, not raised
  EXPECT_EQ(latest_notification_id(feed), 0u);
  EXPECT_TRUE(notifications_since(feed, 0).empty());
  EXPECT_TRUE(feed_view(feed, 0).alarms.empty());
  // Only the first alarm reached the queue: 255 more fit before one is dropped.
  for (int i = 0; i < 255; ++i) raise_alarm(*made.notifier, make());
  EXPECT_EQ(dropped_alarm_count(*made.notifier), 0u);
  raise_alarm(*made.notifier, make());
  EXPECT_EQ(dropped_alarm_count(*made.notifier), 1u);
}

TEST(AlarmFeedBroken, RaisingWithBrokenSettingsIsDisabled) {
  auto made = new_notifier();
  install_notify_settings(*made.notifier, on_settings());
  made.notifier->settings.mark_broken();
  made.receiver->close();
  raise_alarm(*made.notifier, make());
  EXPECT_EQ(dropped_alarm_count(*made.notifier), 0u);
}

}  // namespace
}  // namespace qel::notify
