/*
 * Tests the notifier's shared state. The areas covered are settings install, snapshot and per-kind
 * routing, JSON decoding of settings, per-channel result counters, stored credentials and how
 * changing them affects confirmation and pending codes, and how each operation behaves when one of
 * its locked members is marked broken. Every test starts from new_notifier and drives it through
 * the free functions. Direct lock() access is used only to seed or inspect state. The broken-lock
 * cases show each operation falling back to a fixed default instead of failing.
 */
#include "server/notify/notifier.h"

#include <gtest/gtest.h>

#include "json/decode.h"
#include "json/writer.h"

namespace qel::notify {
namespace {

// Both counters start at their maximum, so recording more outcomes shows whether they stop there
// or wrap to zero.
ChannelResult saturated() {
  ChannelResult r;
  r.sent = r.failed = UINT64_MAX;
  return r;
}

// Only the enabled flag differs from a default Settings. A later snapshot that still equals
// Settings{} therefore proves the install was discarded.
Settings on_settings() {
  Settings s;
  s.enabled = true;
  return s;
}

// Serializes through JsonWriter so a test can compare the exact wire text, key order included.
std::string settings_text(const Settings& s) {
  std::string out;
  JsonWriter w(out);
  write_json(w, s);
  return out;
}

// A fresh notifier is switched off and has dropped nothing. It counts credentials as plain and
// holds default settings, whose text has priority 5 and empty routes and verified maps.
TEST(NotifierSettings, NewNotifierDefaults) {
  auto [n, rx] = new_notifier();
  EXPECT_FALSE(notifications_enabled(*n));
  EXPECT_EQ(dropped_alarm_count(*n), 0u);
  EXPECT_TRUE(credentials_plain(*n));
  EXPECT_EQ(notify_settings_snapshot(*n), Settings{});
  EXPECT_EQ(settings_text(Settings{}), R"({"enabled":false,"routes":{},"ntfy_priority":5,"verified":{}})");
}

// A stored route set is returned as is, even an empty one. A kind with no entry falls back to
// desktop plus sound. That includes "Level-Hit", which differs from a stored kind only in case.
TEST(NotifierSettings, RoutesForKind) {
  Settings s;
  s.routes["auto-risk"] = {};
  s.routes["level-hit"] = {"sms"};
  EXPECT_TRUE(routes_for_kind(s, "auto-risk").empty());
  EXPECT_EQ(routes_for_kind(s, "level-hit"), ChannelSet{"sms"});
  EXPECT_EQ(routes_for_kind(s, "Level-Hit"), (ChannelSet{"desktop", "sound"}));
  EXPECT_EQ(routes_for_kind(s, "test"), (ChannelSet{"desktop", "sound"}));
}

// Installing removes channel names the notifier does not know, such as "pager", from both routes
// and verified. Route entries for unknown kinds stay, so "no-such-kind" keeps an empty set.
TEST(NotifierSettings, InstallPrunesUnknownChannelsButKeepsKinds) {
  auto [n, rx] = new_notifier();
  Settings s;
  s.routes["level-hit"] = {"desktop", "sms", "pager"};
  s.routes["no-such-kind"] = {"pager"};
  s.verified = {{"pager", 1}, {"sms", 2}};
  install_notify_settings(*n, s);
  const Settings got = notify_settings_snapshot(*n);
  EXPECT_EQ(got.routes.at("level-hit"), (ChannelSet{"desktop", "sms"}));
  EXPECT_TRUE(got.routes.at("no-such-kind").empty());
  EXPECT_EQ(got.verified, (std::map<std::string, std::int64_t>{{"sms", 2}}));
}

// Both object and array forms decode. The array form takes three or four elements. The object form
// needs enabled, routes and ntfy_priority and ignores unknown keys. Decoding rejects duplicate
// keys, a string for enabled, a null verified and priorities of 300 or -1.
TEST(NotifierSettings, JsonForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"enabled":true,"routes":{"a":["sms","desktop","sms"]},"ntfy_priority":3})", true},
      {R"({"enabled":true,"routes":{},"ntfy_priority":3,"verified":{"sms":-4},"other":[1,{}]})", true},
      {R"([true,{"a":["sms"]},3])", true},
      {R"([true,{},3,{"sms":1}])", true},
      {R"([true,{},3,{},5])", false},
      {R"([true,{}])", false},
      {R"({"routes":{},"ntfy_priority":3})", false},
      {R"({"enabled":true,"routes":{},"ntfy_priority":300})", false},
      {R"({"enabled":true,"routes":{},"ntfy_priority":-1})", false},
      {R"({"enabled":true,"enabled":false,"routes":{},"ntfy_priority":1})", false},
      {R"({"enabled":true,"routes":{},"ntfy_priority":1,"verified":{},"verified":{}})", false},
      {R"({"enabled":"yes","routes":{},"ntfy_priority":1})", false},
      {R"({"enabled":true,"routes":{},"ntfy_priority":1,"verified":null})", false},
  };
  // Each failure prints its own input text, so a mismatch names the JSON that caused it.
  for (const auto& c : cases) EXPECT_EQ(decode_json<Settings>(c.text).has_value(), c.ok) << c.text;
  auto s = decode_json<Settings>(R"({"enabled":true,"routes":{"a":["sms","desktop","sms"]},"ntfy_priority":3})");
  ASSERT_TRUE(s);
  // The duplicate "sms" in the route list collapses into one entry once decoded. A missing
  // verified key decodes as an empty map.
  EXPECT_EQ(s->routes.at("a"), (ChannelSet{"desktop", "sms"}));
  EXPECT_TRUE(s->verified.empty());
}

// Three successes and one failure give sent 3 and failed 1. last_ok_ms follows the latest success
// (40), even though it came after the failure. The error time (30) and its text stay from that
// failure.
TEST(NotifierResults, CountsAndLastOutcomes) {
  auto [n, rx] = new_notifier();
  record_channel_result(*n, "telegram", 10, std::nullopt);
  record_channel_result(*n, "telegram", 20, std::nullopt);
  record_channel_result(*n, "telegram", 30, std::string("boom"));
  record_channel_result(*n, "telegram", 40, std::nullopt);
  auto l = n->results.lock();
  const ChannelResult& r = l->at("telegram");
  EXPECT_EQ(r.sent, 3u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.last_ok_ms, 40);
  EXPECT_EQ(r.last_error_ms, 30);
  EXPECT_EQ(r.last_error, "boom");
}

// From UINT64_MAX, one more success and one more failure leave both counters at the maximum.
TEST(NotifierResults, CountsSaturate) {
  auto [n, rx] = new_notifier();
  n->results.lock()->emplace("sms", saturated());
  record_channel_result(*n, "sms", 1, std::nullopt);
  record_channel_result(*n, "sms", 2, std::string("x"));
  auto l = n->results.lock();
  EXPECT_EQ(l->at("sms").sent, UINT64_MAX);
  EXPECT_EQ(l->at("sms").failed, UINT64_MAX);
}

// One notifier per test. confirm_telegram puts telegram into the confirmed, code-waiting state
// that a credential change may revoke.
struct CredentialFixture : ::testing::Test {
  NewNotifier made = new_notifier();
  Notifier& n = *made.notifier;
  // The code is stored at time 0 and verified is set to 5, so both confirmed() and waiting() start
  // out true.
  void confirm_telegram() {
    store_pending_code(n, "telegram", "123456", 0);
    n.settings.lock()->verified["telegram"] = 5;
  }
  bool confirmed() { return notify_settings_snapshot(n).verified.contains("telegram"); }
  // Asks at time 0, the moment the code was stored, so expiry cannot be what hides it.
  bool waiting() { return code_awaiting(n, "telegram", 0); }
};

// The value is trimmed of surrounding spaces and tabs and keyed as channel.field. The call answers
// with the whole map after the change.
TEST_F(CredentialFixture, StoreTrimsAndAnswersTheWholeMap) {
  auto map = store_credential_fields(n, "telegram", {{"QEL_NOTIFY_TELEGRAM_TOKEN", "  tok \t"}});
  EXPECT_EQ(map, (CredentialMap{{"telegram.QEL_NOTIFY_TELEGRAM_TOKEN", "tok"}}));
}

// Values are compared after trimming. Re-storing the same value, or a blank for a key that was
// never stored, changes nothing. A different value, or a blank on a stored key, revokes both the
// confirmation and the pending code. confirm_telegram re-arms both before each case.
TEST_F(CredentialFixture, OnlyARealChangeRevokesConfirmationAndCode) {
  store_credential_fields(n, "telegram", {{"QEL_NOTIFY_TELEGRAM_TOKEN", "tok"}});
  struct Case {
    const char* field;
    const char* value;
    bool revokes;
  };
  const Case cases[] = {
      {"QEL_NOTIFY_TELEGRAM_TOKEN", " tok ", false},  // the same value
      {"QEL_NOTIFY_TELEGRAM_CHAT", "   ", false},     // a blank on an absent key
      {"QEL_NOTIFY_TELEGRAM_TOKEN", "tok2", true},    // a new value
      {"QEL_NOTIFY_TELEGRAM_TOKEN", "", true},        // a blank on a stored key
  };
  for (const auto& c : cases) {
    confirm_telegram();
    store_credential_fields(n, "telegram", {{c.field, c.value}});
    EXPECT_EQ(confirmed(), !c.revokes) << c.field << "=" << c.value;
    EXPECT_EQ(waiting(), !c.revokes) << c.field << "=" << c.value;
  }
  // The last case blanked the only stored key, so the map ends empty.
  EXPECT_TRUE(credentials_snapshot(n).empty());
}

// install_credentials replaces the map and sets the plain flag to the value given.
TEST_F(CredentialFixture, InstallSetsMapAndFlag) {
  install_credentials(n, {{"a.B", "c"}}, false);
  EXPECT_FALSE(credentials_plain(n));
  EXPECT_EQ(credentials_snapshot(n), (CredentialMap{{"a.B", "c"}}));
}

// What each operation answers or leaves undone with one lock broken.
TEST(NotifierBrokenLocks, EachOperationKeepsItsDefault) {
  // breaks runs before check on the same notifier, so the fallback is seen from the first call.
  struct Case {
    const char* name;
    std::function<void(Notifier&)> breaks;
    std::function<void(Notifier&)> check;
  };
  const Case cases[] = {
      {"settings: snapshot is the default, install discarded, not enabled",
       [](Notifier& n) { n.settings.mark_broken(); },
       [](Notifier& n) {
         // With settings broken, the install is dropped and every read answers the default.
         install_notify_settings(n, on_settings());
         EXPECT_EQ(notify_settings_snapshot(n), Settings{});
         EXPECT_FALSE(notifications_enabled(n));
       }},
      {"results: nothing recorded", [](Notifier& n) { n.results.mark_broken(); },
       [](Notifier& n) {
         // A failure is recorded into a broken results map, and the map is then read to show
         // nothing landed.
         record_channel_result(n, "sms", 1, std::string("x"));
         EXPECT_TRUE(n.results.lock()->empty());
       }},
      {"plain: reads true, keeps its value", [](Notifier& n) { n.plain.mark_broken(); },
       [](Notifier& n) {
         // The broken plain flag still answers true, while the credential map is replaced as
         // usual.
         install_credentials(n, {{"a.B", "c"}}, false);
         EXPECT_TRUE(credentials_plain(n));
         EXPECT_EQ(credentials_snapshot(n).size(), 1u);
       }},
      {"queue: dropped reads 0", [](Notifier& n) { n.dropped.mark_broken(); },
       [](Notifier& n) {
         *n.dropped.lock() = 7;
         // A value written through the broken lock is still hidden, and the count reads 0.
         EXPECT_EQ(dropped_alarm_count(n), 0u);
       }},
      {"credentials: nothing stored, empty map, flag still set", [](Notifier& n) { n.credentials.mark_broken(); },
       [](Notifier& n) {
         // With credentials broken, storing answers an empty map and leaves the existing
         // confirmation in place. Install still sets the plain flag, but the snapshot stays empty.
         n.settings.lock()->verified["sms"] = 1;
         EXPECT_TRUE(store_credential_fields(n, "sms", {{"QEL_NOTIFY_SMS_TO", "1"}}).empty());
         EXPECT_TRUE(notify_settings_snapshot(n).verified.contains("sms"));
         install_credentials(n, {{"a.B", "c"}}, false);
         EXPECT_FALSE(credentials_plain(n));
         EXPECT_TRUE(credentials_snapshot(n).empty());
       }},
      {"settings during a credential change: confirmation stays, code goes",
       [](Notifier& n) { n.settings.mark_broken(); },
       [](Notifier& n) {
         // With settings broken, a credential change still stores the value and drops the waiting
         // code. The confirmation, which lives in settings, cannot be touched.
         store_pending_code(n, "sms", "1", 0);
         store_credential_fields(n, "sms", {{"QEL_NOTIFY_SMS_TO", "1"}});
         EXPECT_FALSE(code_awaiting(n, "sms", 0));
         EXPECT_EQ(credentials_snapshot(n).size(), 1u);
       }},
      {"codes: not stored, confirm refuses, not awaiting", [](Notifier& n) { n.codes.mark_broken(); },
       [](Notifier& n) {
         // With codes broken, nothing is stored and confirm answers a fixed error text. Credential
         // storage is unaffected and answers the one-entry map.
         store_pending_code(n, "sms", "1", 0);
         EXPECT_FALSE(code_awaiting(n, "sms", 0));
         EXPECT_EQ(confirm_code(n, "sms", "1", 0).error(), "The confirmation state could not be read.");
         EXPECT_EQ(store_credential_fields(n, "sms", {{"QEL_NOTIFY_SMS_TO", "1"}}).size(), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh notifier per case keeps one broken member from leaking into the next case.
    auto made = new_notifier();
    c.breaks(*made.notifier);
    c.check(*made.notifier);
  }
}

// The right code still confirms and is consumed at time 1, even though the broken settings cannot
// record the verification.
TEST(NotifierBrokenLocks, ConfirmSucceedsWithoutMarkingWhenSettingsAreBroken) {
  auto [n, rx] = new_notifier();
  store_pending_code(*n, "sms", "000001", 0);
  n->settings.mark_broken();
  EXPECT_TRUE(confirm_code(*n, "sms", "000001", 1).has_value());
  EXPECT_FALSE(code_awaiting(*n, "sms", 1));
}

}  // namespace
}  // namespace qel::notify
