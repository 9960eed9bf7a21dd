/*
 * Checks that auto_risk_alarm_raiser turns auto-risk alarm drafts into notifications of the alarm
 * feed, numbered from 1 and carrying the draft's time, kind, title and body with the sound
 * enumerator's name as text, and that a null feed yields an empty raiser.
 */
#include <gtest/gtest.h>

#include <memory>

#include "server/app/app_state.h"
#include "server/notify/feed.h"

namespace qel::app {
namespace {

// The pass's alarm drafts reach the machine's alert feed with their sound's name.
TEST(AutoRiskAlarms, DraftsBecomeAlertsOfTheFeed) {
  auto feed = std::make_shared<notify::AlarmFeed>();
  auto raise = auto_risk_alarm_raiser(feed);
  ASSERT_TRUE(raise);
  raise(auto_risk::AlarmDraft{"Stop moved", "to 64,000.0", "auto-risk", auto_risk::AlarmDraft::Sound::StopMoved, 1000});
  raise(auto_risk::AlarmDraft{"Blind", "", "auto-risk", auto_risk::AlarmDraft::Sound::AlertsAreBlind, 2000});
  // Asking from 0 returns both alarms in the order they were raised.
  auto alarms = notify::notifications_since(*feed, 0);
  ASSERT_EQ(alarms.size(), 2u);
  EXPECT_EQ(alarms[0].id, 1u);
  EXPECT_EQ(alarms[0].at_ms, 1000);
  EXPECT_EQ(alarms[0].kind, "auto-risk");
  EXPECT_EQ(alarms[0].sound, "StopMoved");
  EXPECT_EQ(alarms[0].title, "Stop moved");
  EXPECT_EQ(alarms[0].body, "to 64,000.0");
  EXPECT_EQ(alarms[1].sound, "AlertsAreBlind");
  EXPECT_FALSE(auto_risk_alarm_raiser(nullptr));
}

}  // namespace
}  // namespace qel::app
