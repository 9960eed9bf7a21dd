/*
 * Tests the HTTP routes for notifications: feed polling, night mode, channel status, routing
 * settings, credential entry, test sends, and code verification and confirmation. The fixture
 * builds a temporary tree and points every delivery endpoint at a local HTTP stub. It fixes the
 * clock at `now`, feeds the random source from a queue, and assembles a NotifyRouteState. call()
 * builds a fresh router from that state for every request and runs the handler to completion on
 * its own io_context. The notifier is linked to the feed only when a test calls attach(), so
 * routes are exercised both without and with one.
 */
#include "server/notify/routes/routes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "json/reader.h"
#include "support/footprint_log_sink.h"
#include "support/http_stub.h"

namespace qel::notify {
namespace {
namespace fs = std::filesystem;
using test::HttpStub;
using test::StubRequest;

// Status and raw body of one response. json() yields a default Json when the body does not parse,
// so checks on a field fail instead of throwing.
struct Answer {
  int status = 0;
  std::string body;
  Json json() const { return read_json(body).value_or(Json()); }
};

struct NotifyRoutes : ::testing::Test {
  // The process id and test name keep concurrent runs and different tests in separate directories.
  fs::path root = fs::path(::testing::TempDir()) /
                  ("notify-routes-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Unless a test sets another script, every outbound request gets HTTP 200 with an empty JSON
  // object.
  HttpStub stub{[](const StubRequest&) { return test::stub_json(200, "{}"); }};
  std::int64_t now = 1'000'000;
  // 32-bit values the fake random source hands out in order, one per 4-byte request.
  std::deque<std::uint32_t> draws;
  bool random_fails = false;
  std::shared_ptr<NotifyEnv> env = std::make_shared<NotifyEnv>();
  NotifyRouteState state;
  NewNotifier made = new_notifier();
  Notifier& n = *made.notifier;

  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "data");
    fs::create_directories(root / "work");
    env->delivery.send.endpoints = ServiceEndpoints{stub.base(), stub.base(), stub.base(), stub.base()};
    // The delivery sleep returns at once, so any retry adds no real waiting.
    env->delivery.sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    env->protector = std::make_shared<platform::Protector>(root / "config" / "qel" / "vault.key");
    // The clock stands still at `now` until a test moves it.
    env->now_ms = [this] { return now; };
    // The source fails when random_fails is set, when draws is empty, or for any size but 4.
    // Otherwise it writes the next value least significant byte first, so 2147483648 becomes bytes
    // 00 00 00 80.
    env->random = [this](void* buf, std::size_t size) {
      if (random_fails || draws.empty() || size != 4) return false;
      const std::uint32_t x = draws.front();
      draws.pop_front();
      auto* b = static_cast<unsigned char*>(buf);
      for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
      return true;
    };
    state = NotifyRouteState{std::make_shared<AlarmFeed>(), open_night_mode(root / "data"),
                             std::make_shared<SpentAlertSet>(), root / "data", root / "work", env};
  }
  void TearDown() override { fs::remove_all(root); }
  // Until this runs, the routes that need the notifier answer 503 or "no notification sender".
  void attach() { attach_notifier(*state.feed, made.notifier); }
  void enable() {
    Settings s;
    s.enabled = true;
    install_notify_settings(n, s);
  }

  // state is copied into a new shared pointer on each call, so changes a test makes between calls
  // are seen by the next request. io.run returns only after the handler coroutine finishes, which
  // is why out is set when it is read.
  Answer call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
              const char* type = "application/json") {
    router::RouteGroup g;
    auto ptr = std::make_shared<const NotifyRouteState>(state);
    add_feed_route(g, ptr);
    add_notify_settings_routes(g, ptr);
    router::Router r;
    r.merge(g);
    auto handler = r.build();
    http::Request req(method, target);
    if (body) {
      req.headers().add("content-type", type);
      req.set_body(*body);
    }
    boost::asio::io_context io;
    std::optional<http::Response> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await handler(req)); }, boost::asio::detached);
    io.run();
    return Answer{out->status, out->body};
  }
  std::string file(const char* name) {
    std::ifstream in(root / "data" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(NotifyRoutes, FeedPolling) {
  const std::string sounds =
      R"(["UpSideLevelHit","DownSideLevelHit","NightSound_Up","NightSound_Down","OrderFilled","TakeProfitHit",)"
      R"("PartialStopLossHit","FullPosititionStoppedOut","AlertsAreBlind","StopMoved"])";
  // An empty feed answers latest 0, no notifications and the fixed list of sound names.
  EXPECT_EQ(call("GET", "/api/notifications?since=0").body, R"({"latest":0,"notifications":[],"sounds":)" + sounds + "}");
  // Six alarms get ids 1 to 6, with at_ms 0 to 5.
  for (int i = 0; i < 6; ++i) push_alarm(*state.feed, Alarm{.at_ms = i, .kind = "auto-risk", .sound = "StopMoved"});
  struct Case {
    const char* query;
    std::size_t count;
  };
  // A since that is missing, empty, non-numeric, negative, a lone plus or past UINT64_MAX returns
  // no notifications. since=N returns ids above N, so 0 gives all 6, 4 gives 2, and the encoded
  // "+5" gives 1. Every case still reports latest 6.
  const Case cases[] = {{"", 0},          {"?since=", 0},     {"?since=abc", 0},  {"?since=-0", 0},
                        {"?since=%2B", 0}, {"?since=0", 6},    {"?since=%2B5", 1}, {"?since=5", 1},
                        {"?since=18446744073709551615", 0},   {"?since=18446744073709551616", 0},
                        {"?other=1&since=4", 2}};
  for (const auto& c : cases) {
    auto a = call("GET", std::string("/api/notifications") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.json()["latest"], 6) << c.query;
    EXPECT_EQ(a.json()["notifications"].size(), c.count) << c.query;
  }
  auto one = call("GET", "/api/notifications?since=5").json()["notifications"][0];
  // An alarm pushed with no title or body keeps empty strings for them, and popup and play are
  // both true.
  EXPECT_EQ(one.dump(),
            R"({"id":6,"at_ms":5,"kind":"auto-risk","sound":"StopMoved","title":"","body":"","popup":true,"play":true})");
  state.feed->feed.mark_broken();
  // With the feed lock broken, the route still answers latest 0 and an empty list.
  EXPECT_EQ(call("GET", "/api/notifications?since=0").body.substr(0, 31), R"({"latest":0,"notifications":[],)");
}

TEST_F(NotifyRoutes, NightMode) {
  EXPECT_EQ(call("GET", "/api/notify/night").body, R"({"night":false})");
  qel::testing::KeptLog log;
  // Switching night mode answers the sound now used for each direction, writes night-mode.json and
  // logs one line.
  EXPECT_EQ(call("POST", "/api/notify/night", R"({"night":true})").body,
            R"({"night":true,"upside":"NightSound_Up","downside":"NightSound_Down"})");
  EXPECT_EQ(file("night-mode.json"), R"({"night":true})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO level alarm switched night=true"});
  // Bodies without a boolean night change nothing and log nothing. Each answers the current mode
  // and its sounds.
  for (const char* body : {"{}", R"({"night":1})", R"({"night":"false"})", "[false]"}) {
    EXPECT_EQ(call("POST", "/api/notify/night", body).body,
              R"({"night":true,"upside":"NightSound_Up","downside":"NightSound_Down"})")
        << body;
  }
  EXPECT_EQ(log.lines().size(), 1u);
  // Malformed JSON answers 400, and a non-JSON content type answers 415.
  EXPECT_EQ(call("POST", "/api/notify/night", "{", "application/json").status, 400);
  EXPECT_EQ(call("POST", "/api/notify/night", R"({"night":false})", "text/plain").status, 415);
  EXPECT_EQ(call("POST", "/api/notify/night", R"({"night":false})").body,
            R"({"night":false,"upside":"UpSideLevelHit","downside":"DownSideLevelHit"})");
  EXPECT_EQ(call("GET", "/api/notify/spent").body, R"({"ids":[]})");
}

// Without a notifier, the status view still answers. It shows no channels, default settings, zero
// dropped, plain protection and the eight kinds.
TEST_F(NotifyRoutes, StatusWithoutANotifier) {
  auto a = call("GET", "/api/notify/channels").json();
  EXPECT_EQ(a["channels"], Json::array());
  EXPECT_EQ(a["settings"].dump(), R"({"enabled":false,"routes":{},"ntfy_priority":5,"verified":{}})");
  EXPECT_EQ(a["dropped"], 0);
  EXPECT_EQ(a["protection"], "plain");
  EXPECT_EQ(a["kinds"].size(), 8u);
  EXPECT_EQ(a["kinds"][0].dump(),
            R"({"id":"level-hit","label":"Alert level crossed","note":"A level you drew on the chart was traded through."})");
}

TEST_F(NotifyRoutes, StatusOfEachChannel) {
  attach();
  // The chat id is placed only in the work folder's .env, while the token goes through stored
  // credentials. The two fields then report the sources env and panel.
  std::ofstream(root / "work" / ".env") << "QEL_NOTIFY_TELEGRAM_CHAT=42\n";
  store_credential_fields(n, "telegram", {{"QEL_NOTIFY_TELEGRAM_TOKEN", "SECRET-TOKEN"}});
  store_credential_fields(n, "ntfy", {{"QEL_NOTIFY_NTFY_TOPIC", "t"}});
  // The code is stored 1 ms before now, so it still counts as awaiting.
  store_pending_code(n, "ntfy", "123456", now - 1);
  record_channel_result(n, "telegram", 7, std::string("Telegram answered HTTP 500"));
  auto a = call("GET", "/api/notify/channels");
  // A stored secret never appears in the status body.
  EXPECT_EQ(a.body.find("SECRET-TOKEN"), std::string::npos);
  auto channels = a.json()["channels"];
  ASSERT_EQ(channels.size(), 8u);
  EXPECT_EQ(channels[0].dump(),
            R"({"id":"desktop","label":"Desktop popup","note":"A window on this machine. Needs nothing and costs nothing.",)"
            R"("local":true,"configured":true,"missing":[],"fields":[],"verified":true,"awaiting_code":false,)"
            R"("sent":0,"failed":0,"last_ok_ms":null,"last_error_ms":null,"last_error":null})");
  // Index 3 is telegram and index 4 is ntfy. The channel at index 5 lists its three unset fields
  // by label.
  const Json& tg = channels[3];
  EXPECT_EQ(tg["fields"][0]["source"], "panel");
  EXPECT_EQ(tg["fields"][1]["source"], "env");
  EXPECT_EQ(tg["fields"][1]["kind"], "text");
  EXPECT_EQ(tg["configured"], true);
  EXPECT_EQ(tg["verified"], false);
  EXPECT_EQ(tg["failed"], 1);
  EXPECT_EQ(tg["last_error"], "Telegram answered HTTP 500");
  const Json& ntfy = channels[4];
  EXPECT_EQ(ntfy["configured"], true);
  EXPECT_EQ(ntfy["awaiting_code"], true);
  EXPECT_EQ(ntfy["fields"][1]["optional"], true);
  EXPECT_EQ(ntfy["fields"][1]["source"], nullptr);
  EXPECT_EQ(channels[5]["missing"].dump(), R"(["Resend API key","From address","To address"])");
}

TEST_F(NotifyRoutes, RoutingSettings) {
  const std::string body = R"({"enabled":true,"routes":{"auto-risk":["telegram","pager","telegram"]},"ntfy_priority":5})";
  // A priority of 256 fails validation with 422 before the notifier is needed. A valid body with
  // no notifier answers 503.
  EXPECT_EQ(call("POST", "/api/notify/channels", R"({"enabled":true,"routes":{},"ntfy_priority":256})").status, 422);
  EXPECT_EQ(call("POST", "/api/notify/channels", body).status, 503);
  attach();
  n.settings.lock()->verified["telegram"] = 1;
  // Once attached, the unknown "pager" and the duplicate telegram are dropped. The answer's
  // verified map is empty, although telegram was verified just before. The saved file then matches
  // the snapshot.
  auto a = call("POST", "/api/notify/channels", body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"settings":{"enabled":true,"routes":{"auto-risk":["telegram"]},"ntfy_priority":5,"verified":{}}})");
  EXPECT_EQ(notify_settings_load(open_local_tenant(root / "data")), notify_settings_snapshot(n));
  // The array form is accepted, and it switches notifications off. The duplicate-key body is then
  // rejected without switching them back on.
  EXPECT_EQ(call("POST", "/api/notify/channels", R"([false,{},3])").status, 200);
  EXPECT_EQ(call("POST", "/api/notify/channels", R"({"enabled":true,"enabled":true,"routes":{},"ntfy_priority":1})").status,
            422);
  EXPECT_FALSE(notifications_enabled(n));
}

TEST_F(NotifyRoutes, CredentialChecksInOrder) {
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // Checks run in order: channel name first, then the notifier, then each field name. A body with
  // no channel reports an empty name.
  const Case before_notifier[] = {
      {R"({"channel":"pager","values":{}})", 400, "This server has no channel called `pager`."},
      {R"([1,2])", 400, "This server has no channel called ``."},
      {R"({"channel":"telegram","values":{"X":"1"}})", 503, "This server has no notification sender."},
  };
  for (const auto& c : before_notifier) {
    auto a = call("POST", "/api/notify/credentials", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json()["error"], c.error) << c.body;
  }
  attach();
  // Field names match case-sensitively, and a local channel has no fields at all.
  const Case after[] = {
      {R"({"channel":"telegram","values":{"QEL_NOTIFY_TELEGRAM_TOKEN":"x","qel_notify_telegram_chat":"1"}})", 400,
       "`telegram` has no field `qel_notify_telegram_chat`"},
      {R"({"channel":"desktop","values":{"A":"1"}})", 400, "`desktop` has no field `A`"},
  };
  for (const auto& c : after) {
    auto a = call("POST", "/api/notify/credentials", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json()["error"], c.error) << c.body;
  }
  // No rejected request stores anything or creates the credentials file.
  EXPECT_TRUE(credentials_snapshot(n).empty());
  EXPECT_FALSE(fs::exists(root / "data" / "notify-credentials"));
  // An empty values map on a known channel succeeds and reports the current protection.
  EXPECT_EQ(call("POST", "/api/notify/credentials", R"({"channel":"desktop","values":{}})").body,
            R"({"ok":true,"protection":"dpapi"})");
}

TEST_F(NotifyRoutes, CredentialsStoredProtectedAndTheShownProtectionFollows) {
  attach();
  // With a repeated key the later value wins, and it is trimmed. While protection works, the file
  // holds no plaintext.
  auto a = call("POST", "/api/notify/credentials",
                R"({"channel":"telegram","values":{"QEL_NOTIFY_TELEGRAM_TOKEN":"first","QEL_NOTIFY_TELEGRAM_TOKEN":" 123:abc ",)"
                R"("QEL_NOTIFY_TELEGRAM_CHAT":"42"}})");
  EXPECT_EQ(a.body, R"({"ok":true,"protection":"dpapi"})");
  EXPECT_EQ(credentials_snapshot(n).at("telegram.QEL_NOTIFY_TELEGRAM_TOKEN"), "123:abc");
  EXPECT_EQ(file("notify-credentials").find("123:abc"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/notify/channels").json()["protection"], "dpapi");
  // The protection fails from now on: the answer and the status view both say plain.
  env->protector = std::make_shared<platform::Protector>(std::nullopt);
  state.env = env;
  // A null value removes the field. With the protector now failing, both the answer and the status
  // view say plain. The settings file is written with enabled false.
  a = call("POST", "/api/notify/credentials", R"({"channel":"telegram","values":{"QEL_NOTIFY_TELEGRAM_CHAT":null}})");
  EXPECT_EQ(a.body, R"({"ok":true,"protection":"plain"})");
  EXPECT_EQ(call("GET", "/api/notify/channels").json()["protection"], "plain");
  EXPECT_FALSE(credentials_snapshot(n).contains("telegram.QEL_NOTIFY_TELEGRAM_CHAT"));
  EXPECT_NE(file("notify-routes").find("\"enabled\": false"), std::string::npos);
}

TEST_F(NotifyRoutes, TestRoute) {
  // The test route needs a notifier (503) and enabled notifications (400), checked in that order.
  EXPECT_EQ(call("POST", "/api/notify/test", R"({"channel":"telegram"})").status, 503);
  attach();
  auto a = call("POST", "/api/notify/test", R"({"channel":"desktop"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.json()["error"], "Notifications are switched off. Turn them on before testing a channel.");
  enable();
  // A local channel answers ok with a note about delivering on this computer.
  EXPECT_EQ(call("POST", "/api/notify/test", R"({"channel":"sound"})").body,
            R"({"ok":true,"channel":"sound","note":"This channel delivers on this computer. Trigger any alert to see it."})");
  // Telegram without credentials answers 502 and names the missing fields by their labels.
  a = call("POST", "/api/notify/test", R"({"channel":"telegram"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json()["error"], "This channel is not set up yet. It still needs Bot token, Chat id.");
  store_credential_fields(n, "telegram", {{"QEL_NOTIFY_TELEGRAM_TOKEN", "123:abc"}, {"QEL_NOTIFY_TELEGRAM_CHAT", "42"}});
  // With both credentials stored, the token goes into the request path and the chat id into the
  // body. The success is recorded at `now`.
  EXPECT_EQ(call("POST", "/api/notify/test", R"({"channel":"telegram"})").body, R"({"ok":true,"channel":"telegram"})");
  auto sent = stub.requests().back();
  EXPECT_EQ(sent.target, "/bot123:abc/sendMessage");
  EXPECT_EQ(sent.body, R"({"chat_id":"42","text":"Tessaly test alert\nIf you are reading this, this channel works."})");
  EXPECT_EQ(n.results.lock()->at("telegram").last_ok_ms, now);
}

TEST_F(NotifyRoutes, VerifyThenConfirm) {
  auto err = [&](const char* target, const char* body) { return call("POST", target, body).json()["error"]; };
  // Verify refuses local channels before it checks for a notifier. It then needs complete
  // credentials and enabled notifications, in that order.
  EXPECT_EQ(err("/api/notify/verify", R"({"channel":"sound"})"),
            "This channel delivers on this computer, so there is nothing to confirm.");
  EXPECT_EQ(err("/api/notify/verify", R"({"channel":"telegram"})"), "This server has no notification sender.");
  attach();
  EXPECT_EQ(err("/api/notify/verify", R"({"channel":"telegram"})"), "still needs Bot token, Chat id");
  EXPECT_EQ(err("/api/notify/verify", R"({"channel":"ntfy"})"), "still needs Topic");
  store_credential_fields(n, "telegram", {{"QEL_NOTIFY_TELEGRAM_TOKEN", "1:a"}, {"QEL_NOTIFY_TELEGRAM_CHAT", "42"}});
  draws = {7};
  // A draw is queued but notifications are off, so no code is kept.
  EXPECT_EQ(err("/api/notify/verify", R"({"channel":"telegram"})"), "Notifications are switched off. Turn them on first.");
  EXPECT_FALSE(code_awaiting(n, "telegram", now));
  enable();
  random_fails = true;
  // A failing random source answers 500 before any request reaches the stub.
  auto a = call("POST", "/api/notify/verify", R"({"channel":"telegram"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.json()["error"], "No confirmation code could be drawn, because the system's random source failed.");
  EXPECT_EQ(stub.count(), 0u);
  random_fails = false;
  draws = {4294967295u, 2147483648u};  // the first is drawn again; the second gives 500000
  EXPECT_EQ(call("POST", "/api/notify/verify", R"({"channel":"telegram"})").body,
            R"({"ok":true,"channel":"telegram","expires_in_s":600})");
  EXPECT_EQ(stub.requests().back().body,
            R"({"chat_id":"42","text":"Confirmation code 500000\nType 500000 into the Tessaly Terminal to switch on Telegram."})");
  // A failed send keeps the waiting code as it was.
  stub.set_script([](const StubRequest&) { return test::stub_reply(500, {}, ""); });
  // The failed send would have used 000000. The later confirm with 000000 is refused, showing the
  // waiting code is still 500000 and that a miss counts down the tries.
  draws = {0};
  a = call("POST", "/api/notify/verify", R"({"channel":"telegram"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.json()["error"], "Telegram answered HTTP 500");

  EXPECT_EQ(err("/api/notify/verify/confirm", R"({"channel":"telegram","code":"000000"})"),
            "That code does not match. You have 4 tries left.");
  // Exactly 600,000 ms after the successful send, which matches expires_in_s, the trimmed " 500000
  // " is still accepted.
  now += 600'000;
  EXPECT_EQ(call("POST", "/api/notify/verify/confirm", R"({"channel":"telegram","code":" 500000 "})").body,
            R"({"ok":true,"channel":"telegram"})");
  // The confirmation time is written to the settings file, not only held in memory.
  EXPECT_EQ(notify_settings_load(open_local_tenant(root / "data")).verified.at("telegram"), now);
  EXPECT_EQ(err("/api/notify/verify/confirm", R"({"channel":"nope","code":"1"})"),
            "No code is waiting for this channel. Send one first.");
}

// Each draw takes 4 bytes. The expected codes match the upper 32 bits of the draw times 1,000,000,
// zero-padded to six digits: 2147483648 gives 500000 and 4295 gives 1. 4294967295 is rejected and
// drawn again, and running out of draws yields nullopt.
TEST(CodeDraw, TheBoundaries) {
  auto from = [](std::vector<std::uint32_t> xs) {
    std::size_t i = 0;
    return draw_code([xs, i](void* buf, std::size_t) mutable {
      if (i == xs.size()) return false;
      const std::uint32_t x = xs[i++];
      std::memcpy(buf, &x, 4);  // little-endian machine
      return true;
    });
  };
  EXPECT_EQ(from({0}), "000000");
  EXPECT_EQ(from({2147483648u}), "500000");
  EXPECT_EQ(from({4294967295u, 1}), "000000");  // low word 4,293,967,296: drawn again
  EXPECT_EQ(from({4294967295u}), std::nullopt);
  EXPECT_EQ(from({4295}), "000001");
}

TEST(Since, Parse) {
  // Decimal digits with one optional leading plus are accepted, up to UINT64_MAX.
  EXPECT_EQ(parse_since("+5"), 5u);
  EXPECT_EQ(parse_since("18446744073709551615"), UINT64_MAX);
  // Signs alone, a minus, trailing spaces, hex, a doubled plus, empty text and values past the
  // maximum all give nullopt.
  for (const char* bad : {"", "+", "-0", "-", "18446744073709551616", "1 ", "0x1", "++1"})
    EXPECT_EQ(parse_since(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qel::notify
