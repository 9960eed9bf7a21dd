#include "server/notify/catalogue.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "server/notify/alarm.h"

namespace qel::notify {
namespace {

TEST(Catalogue, ChannelsAndKindsInTheirOrder) {
  std::vector<std::string_view> ids;
  for (const auto& c : channel_catalogue()) ids.push_back(c.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"desktop", "sound", "discord", "telegram", "ntfy", "email", "sms",
                                                "call"}));
  std::vector<std::string_view> kinds;
  for (const auto& k : alarm_kinds()) kinds.push_back(k.id);
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"level-hit", "feed-health", "order-filled", "take-profit",
                                                  "partial-stop", "stopped-out", "auto-risk", "test"}));
  EXPECT_TRUE(channel_by_kind("desktop")->local);
  EXPECT_TRUE(channel_by_kind("desktop")->fields.empty());
  EXPECT_TRUE(channel_by_kind("ntfy")->note.ends_with("instead of ntfy.sh."));
}

TEST(Catalogue, ChannelLookupIsExact) {
  EXPECT_EQ(channel_by_kind("discord")->label, "Discord");
  for (const char* name : {"Discord", "sms ", "", "DESKTOP"}) EXPECT_EQ(channel_by_kind(name), nullptr) << name;
}

TEST(Catalogue, StoredValueWinsUnlessBlank) {
  CredentialLookup lookup;
  lookup.env["QEL_NOTIFY_TELEGRAM_TOKEN"] = "env-token";
  lookup.credentials["telegram.QEL_NOTIFY_TELEGRAM_TOKEN"] = "  panel-token \n";
  auto v = credential_value(lookup, "telegram", "QEL_NOTIFY_TELEGRAM_TOKEN");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, "panel-token");
  EXPECT_EQ(v->source, CredentialSource::Panel);

  lookup.credentials["telegram.QEL_NOTIFY_TELEGRAM_TOKEN"] = " \u00a0 ";
  v = credential_value(lookup, "telegram", "QEL_NOTIFY_TELEGRAM_TOKEN");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, "env-token");
  EXPECT_EQ(v->source, CredentialSource::Env);

  lookup.env.clear();
  EXPECT_FALSE(credential_value(lookup, "telegram", "QEL_NOTIFY_TELEGRAM_TOKEN"));
  EXPECT_EQ(credential_string(lookup, "telegram", "QEL_NOTIFY_TELEGRAM_TOKEN"), "");
}

TEST(Catalogue, MissingFieldsSkipOptionalAndKeepFieldOrder) {
  CredentialLookup lookup;
  EXPECT_EQ(missing_fields(lookup, *channel_by_kind("ntfy")), std::vector<std::string>{"Topic"});
  EXPECT_TRUE(missing_fields(lookup, *channel_by_kind("desktop")).empty());
  EXPECT_EQ(missing_fields(lookup, *channel_by_kind("sms")),
            (std::vector<std::string>{"Account SID", "Auth token", "From number", "Your number"}));
}

TEST(Catalogue, TwilioAccountIsPerChannelInThePanelButSharedInTheEnvironment) {
  CredentialLookup lookup;
  lookup.credentials["sms.QEL_NOTIFY_TWILIO_SID"] = "AC-panel";
  EXPECT_EQ(credential_text(lookup, "sms", "QEL_NOTIFY_TWILIO_SID"), "AC-panel");
  EXPECT_EQ(credential_text(lookup, "call", "QEL_NOTIFY_TWILIO_SID"), "");
  lookup.env["QEL_NOTIFY_TWILIO_SID"] = "AC-env";
  EXPECT_EQ(credential_text(lookup, "call", "QEL_NOTIFY_TWILIO_SID"), "AC-env");
  EXPECT_EQ(credential_text(lookup, "sms", "QEL_NOTIFY_TWILIO_SID"), "AC-panel");
}

TEST(AlarmRecord, JsonKeysInOrderAndTheText) {
  Alarm a{.id = 3, .at_ms = -5, .kind = "auto-risk", .sound = "StopMoved", .title = "T", .body = "B\n\"x\"",
          .popup = true, .play = false};
  std::string out;
  JsonWriter w(out);
  write_json(w, a);
  EXPECT_EQ(out,
            R"({"id":3,"at_ms":-5,"kind":"auto-risk","sound":"StopMoved","title":"T","body":"B\n\"x\"",)"
            R"("popup":true,"play":false})");
  EXPECT_EQ(alarm_text(a), "T\nB\n\"x\"");
  a.body.clear();
  EXPECT_EQ(alarm_text(a), "T");
  EXPECT_EQ(alarm_sound_name(AlarmSound::FullPosititionStoppedOut), "FullPosititionStoppedOut");
  EXPECT_EQ(kAlarmSoundNames.size(), 10u);
}

}  // namespace
}  // namespace qel::notify
