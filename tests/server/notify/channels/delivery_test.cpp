#include "server/notify/channels/delivery.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/notify/channels/run_async.h"
#include "server/notify/feed.h"
#include "support/footprint_log_sink.h"
#include "support/http_stub.h"

namespace qel::notify {
namespace {

Settings on_settings() {
  Settings s;
  s.enabled = true;
  return s;
}

using test::HttpStub;
using test::StubRequest;
using testing::run_async;

Alarm alarm(const char* kind = "auto-risk") {
  return Alarm{.at_ms = 1, .kind = kind, .sound = "StopMoved", .title = "T", .body = "B"};
}

struct Delivery : ::testing::Test {
  HttpStub stub{[](const StubRequest&) { return test::stub_reply(200, {}, ""); }};
  NewNotifier made = new_notifier();
  Notifier& n = *made.notifier;
  CredentialLookup lookup;
  DeliverySettings settings;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::size_t> requests_at_sleep;

  void SetUp() override {
    settings.send.endpoints = ServiceEndpoints{stub.base(), stub.base(), stub.base(), stub.base()};
    settings.sleep = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      sleeps.push_back(d);
      requests_at_sleep.push_back(stub.count());
      co_return;
    };
    lookup.credentials["discord.QEL_NOTIFY_DISCORD_WEBHOOK"] = stub.base() + "/discord";
    lookup.credentials["ntfy.QEL_NOTIFY_NTFY_TOPIC"] = "topic";
    lookup.credentials["ntfy.QEL_NOTIFY_NTFY_SERVER"] = stub.base();
  }
  void route(ChannelSet channels, bool enabled = true, std::map<std::string, std::int64_t> verified = {
                                                          {"discord", 1}, {"ntfy", 1}, {"telegram", 1}}) {
    Settings s;
    s.enabled = enabled;
    s.routes["auto-risk"] = std::move(channels);
    s.verified = std::move(verified);
    install_notify_settings(n, s);
  }
  DeliveryResult deliver(std::optional<std::string_view> channel = std::nullopt, const Alarm& a = alarm()) {
    return run_async([&] { return deliver_alarm(channel, 77, n, lookup, a, settings); });
  }
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : stub.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<std::string> keys(const DeliveryResult& r) {
    std::vector<std::string> out;
    for (const auto& [k, v] : r) out.push_back(k);
    return out;
  }
};

TEST_F(Delivery, NothingHappensWhenSkipped) {
  struct Case {
    const char* name;
    std::function<void(Delivery&)> setup;
    const char* kind;
  };
  const Case cases[] = {
      {"switched off", [](Delivery& d) { d.route({"discord", "ntfy"}, false); }, "auto-risk"},
      {"kind without entry: the local pair", [](Delivery& d) { d.route({"discord"}); }, "level-hit"},
      {"empty set", [](Delivery& d) { d.route({}); }, "auto-risk"},
      {"local channels only", [](Delivery& d) { d.route({"desktop", "sound"}); }, "auto-risk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    EXPECT_TRUE(deliver(std::nullopt, alarm(c.kind)).empty());
  }
  EXPECT_EQ(stub.count(), 0u);
  EXPECT_TRUE(n.results.lock()->empty());
}

TEST_F(Delivery, RefusalsAreRecorded) {
  route({"telegram", "discord", "sms"}, true, {{"telegram", 1}, {"sms", 1}});
  lookup.credentials["sms.QEL_NOTIFY_TWILIO_SID"] = "AC1";
  auto r = deliver();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"discord", "sms", "telegram"}));
  EXPECT_EQ(r.at("discord").error(), "This channel is not confirmed. Send a code and type it back first.");
  EXPECT_EQ(r.at("telegram").error(), "This channel is not set up yet. It still needs Bot token, Chat id.");
  EXPECT_EQ(r.at("sms").error(), "This channel is not set up yet. It still needs Auth token, From number, Your number.");
  EXPECT_EQ(stub.count(), 0u);
  auto l = n.results.lock();
  EXPECT_EQ(l->at("discord").failed, 1u);
  EXPECT_EQ(l->at("discord").last_error_ms, 77);
}

TEST_F(Delivery, NamedDeliveryNeedsNoConfirmationAndIsNeverRetried) {
  route({}, true, {});
  stub.set_script([](const StubRequest&) { return test::stub_reply(500, {}, ""); });
  auto r = deliver("discord");
  EXPECT_EQ(r.at("discord").error(), "Discord answered HTTP 500");
  EXPECT_EQ(stub.count(), 1u);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_TRUE(deliver("desktop").empty());
  EXPECT_TRUE(deliver("sound").empty());
}

TEST_F(Delivery, OneRetryAfterThePause) {
  route({"discord"});
  int calls = 0;
  stub.set_script([&calls](const StubRequest&) { return test::stub_reply(++calls == 1 ? 503 : 204, {}, ""); });
  auto r = deliver();
  EXPECT_TRUE(r.at("discord"));
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(requests_at_sleep, std::vector<std::size_t>{1});  // the pause comes after the first failure
  EXPECT_EQ(stub.count(), 2u);
  auto l = n.results.lock();
  EXPECT_EQ(l->at("discord").sent, 1u);
  EXPECT_EQ(l->at("discord").failed, 0u);
}

TEST_F(Delivery, NoThirdAttempt) {
  route({"discord"});
  stub.set_script([](const StubRequest&) { return test::stub_reply(500, {}, ""); });
  EXPECT_EQ(deliver().at("discord").error(), "Discord answered HTTP 500");
  EXPECT_EQ(stub.count(), 2u);
}

TEST_F(Delivery, CatalogueOrderWhateverTheRoutes) {
  route({"ntfy", "discord"});
  deliver();
  EXPECT_EQ(targets(), (std::vector<std::string>{"/discord", "/topic"}));
}

// The task: fresh ".env" per alarm, failures logged in the map's order, one alarm at a time.
TEST(DeliveryTask, LogsFailuresInNameOrderAndRereadsTheEnvFile) {
  HttpStub stub([](const StubRequest&) { return test::stub_reply(500, {}, ""); });
  const auto dir = std::filesystem::path(::testing::TempDir()) / "delivery-task";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".env") << "QEL_NOTIFY_TELEGRAM_TOKEN=first\nQEL_NOTIFY_TELEGRAM_CHAT=1\n";
  auto made = new_notifier();
  Settings s = on_settings();
  s.routes["auto-risk"] = {"telegram", "ntfy", "discord"};
  s.verified = {{"telegram", 1}, {"discord", 1}};
  install_notify_settings(*made.notifier, s);
  install_credentials(*made.notifier, {{"discord.QEL_NOTIFY_DISCORD_WEBHOOK", stub.base() + "/d"}}, true);
  DeliverySettings settings;
  settings.send.endpoints = ServiceEndpoints{stub.base(), stub.base(), stub.base(), stub.base()};
  settings.sleep = [&](std::chrono::milliseconds) -> boost::asio::awaitable<void> {
    // Between the two alarms' sends the ".env" changes: the second alarm reads the new token.
    if (stub.count() >= 3) std::ofstream(dir / ".env") << "QEL_NOTIFY_TELEGRAM_TOKEN=second\nQEL_NOTIFY_TELEGRAM_CHAT=1\n";
    co_return;
  };
  settings.now_ms = [] { return std::int64_t{5}; };

  qel::testing::KeptLog log;
  raise_alarm(*made.notifier, alarm());
  raise_alarm(*made.notifier, alarm());
  boost::asio::io_context io;
  auto rx = made.receiver;
  boost::asio::co_spawn(io, alarm_delivery_task(dir, rx, made.notifier, settings), boost::asio::detached);
  // Close once both alarms were delivered (the task then ends and run() returns).
  std::thread closer([&] {
    auto delivered_twice = [&] {
      auto l = made.notifier->results.lock();
      return l->contains("telegram") && l->at("telegram").failed >= 2;
    };
    while (!delivered_twice()) std::this_thread::yield();
    rx->close();
  });
  io.run();
  closer.join();
  std::vector<std::string> targets;
  for (const auto& r : stub.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/d", "/d", "/botfirst/sendMessage", "/botfirst/sendMessage", "/d",
                                               "/d", "/botsecond/sendMessage", "/botsecond/sendMessage"}));
  std::vector<std::string> warns;
  for (const auto& e : log.events()) {
    if (e.level == "WARN") warns.push_back(e.text);
  }
  const std::string d = "alarm not delivered: Discord answered HTTP 500 channel=discord kind=auto-risk";
  // ntfy lacks its topic: refused as not set up, logged between the two.
  const std::string n = "alarm not delivered: This channel is not set up yet. It still needs Topic. "
                        "channel=ntfy kind=auto-risk";
  const std::string t = "alarm not delivered: Telegram answered HTTP 500 channel=telegram kind=auto-risk";
  EXPECT_EQ(warns, (std::vector<std::string>{d, n, t, d, n, t}));
}

}  // namespace
}  // namespace qel::notify
