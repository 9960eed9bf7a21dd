#include "server/notify/channels/senders.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "platform/http_client/http_client.h"
#include "server/notify/channels/run_async.h"
#include "support/http_stub.h"

namespace qel::notify {
namespace {

using test::HttpStub;
using test::StubReply;
using test::StubRequest;
using testing::run_async;

Alarm alarm(std::string title = "Stop moved", std::string body = "BTC stop to 60,000 & \"up\"") {
  return Alarm{.kind = "auto-risk", .sound = "StopMoved", .title = std::move(title), .body = std::move(body)};
}

struct Senders : ::testing::Test {
  HttpStub stub{[](const StubRequest&) { return test::stub_json(200, "{}"); }};
  CredentialLookup lookup;
  SendSettings settings;

  void SetUp() override {
    settings.endpoints = ServiceEndpoints{stub.base(), stub.base(), stub.base(), stub.base()};
    auto& c = lookup.credentials;
    c["discord.QEL_NOTIFY_DISCORD_WEBHOOK"] = stub.base() + "/api/webhooks/1/secret-hook";
    c["telegram.QEL_NOTIFY_TELEGRAM_TOKEN"] = "123:tok";
    c["telegram.QEL_NOTIFY_TELEGRAM_CHAT"] = "0042";
    c["ntfy.QEL_NOTIFY_NTFY_TOPIC"] = "topic-x";
    c["ntfy.QEL_NOTIFY_NTFY_SERVER"] = stub.base() + "//";
    c["email.QEL_NOTIFY_RESEND_KEY"] = "re_key";
    c["email.QEL_NOTIFY_EMAIL_FROM"] = "a@b.c";
    c["email.QEL_NOTIFY_EMAIL_TO"] = " x@y.z , w@v.u,";
    c["sms.QEL_NOTIFY_TWILIO_SID"] = "ACsms";
    c["sms.QEL_NOTIFY_TWILIO_TOKEN"] = "smstoken";
    c["sms.QEL_NOTIFY_SMS_FROM"] = "+1555";
    c["sms.QEL_NOTIFY_SMS_TO"] = "+1666";
    c["call.QEL_NOTIFY_TWILIO_SID"] = "ACcall";
    c["call.QEL_NOTIFY_TWILIO_TOKEN"] = "calltoken";
    c["call.QEL_NOTIFY_CALL_FROM"] = "+1777";
    c["call.QEL_NOTIFY_CALL_TO"] = "+1888";
  }

  SendOutcome send(std::string_view channel, const Alarm& a = alarm(), std::uint8_t priority = 5) {
    return run_async([&] { return send_on_channel(channel, lookup, a, priority, settings); });
  }
};

std::string decoded_basic(const StubRequest& r) {
  auto v = r.values("Authorization");
  if (v.size() != 1 || !v[0].starts_with("Basic ")) return "?";
  auto d = decode_base64(std::string_view(v[0]).substr(6));
  return d ? *d : "?";
}

// A row per channel: method, path, the exact header set, the body bytes.
TEST_F(Senders, WireTable) {
  const std::string ua(platform::kWebUserAgent);
  const std::string said = "Stop moved\nBTC stop to 60,000 &amp; &quot;up&quot;";
  const std::string twiml = "<Response><Pause length=\"1\"/><Say voice=\"alice\">" + said +
                            "</Say><Pause length=\"1\"/><Say voice=\"alice\">" + said + "</Say></Response>";
  struct Row {
    const char* channel;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Content-Length
    std::string body;
  };
  const Row rows[] = {
      {"discord", "/api/webhooks/1/secret-hook",
       {{"User-Agent", ua}, {"Content-Type", "application/json"}},
       R"({"username":"Tessaly","embeds":[{"title":"Stop moved","description":"BTC stop to 60,000 & \"up\"",)"
       R"("footer":{"text":"auto-risk"}}]})"},
      {"telegram", "/bot123:tok/sendMessage",
       {{"User-Agent", ua}, {"Content-Type", "application/json"}},
       R"({"chat_id":"0042","text":"Stop moved\nBTC stop to 60,000 & \"up\""})"},
      {"ntfy", "/topic-x",
       {{"User-Agent", ua}, {"Title", "Stop moved"}, {"Priority", "5"}, {"Tags", "rotating_light"}},
       "BTC stop to 60,000 & \"up\""},
      {"email", "/emails",
       {{"User-Agent", ua}, {"Authorization", "Bearer re_key"}, {"Content-Type", "application/json"}},
       R"({"from":"a@b.c","to":["x@y.z","w@v.u"],"subject":"Stop moved","text":"Stop moved\nBTC stop to 60,000 & \"up\""})"},
      {"sms", "/2010-04-01/Accounts/ACsms/Messages.json",
       {{"User-Agent", ua}, {"Authorization", "*"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "From=%2B1555&To=%2B1666&Body=Stop+moved%0ABTC+stop+to+60%2C000+%26+%22up%22"},
      {"call", "/2010-04-01/Accounts/ACcall/Calls.json",
       {{"User-Agent", ua}, {"Authorization", "*"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       "From=%2B1777&To=%2B1888&Twiml=" + form_encode({{"x", twiml}}).substr(2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.channel);
    const std::size_t before = stub.count();
    auto out = send(row.channel);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(stub.count(), before + 1);
    const StubRequest r = stub.requests().back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, row.target);
    std::vector<std::pair<std::string, std::string>> headers;
    for (auto [k, v] : r.headers) {
      if (k == "Host" || k == "Content-Length") continue;
      if (k == "Authorization" && v.starts_with("Basic ")) v = "*";
      headers.emplace_back(k, v);
    }
    EXPECT_EQ(headers, row.headers);
    EXPECT_EQ(r.body, row.body);
  }
  auto all = stub.requests();
  EXPECT_EQ(decoded_basic(all[4]), "ACsms:smstoken");
  EXPECT_EQ(decoded_basic(all[5]), "ACcall:calltoken");
}

TEST_F(Senders, EmptyBodyAndPriorityClamp) {
  EXPECT_TRUE(send("ntfy", alarm("Only title", ""), 0));
  EXPECT_TRUE(send("ntfy", alarm("Only title", ""), 200));
  EXPECT_TRUE(send("telegram", alarm("Only title", "")));
  EXPECT_TRUE(send("discord", alarm("Only title", "")));
  auto r = stub.requests();
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[0].values("Priority"), std::vector<std::string>{"1"});
  EXPECT_EQ(r[1].values("Priority"), std::vector<std::string>{"5"});
  EXPECT_EQ(r[2].body, R"({"chat_id":"0042","text":"Only title"})");
  EXPECT_NE(r[3].body.find(R"("description":"")"), std::string::npos);
  EXPECT_EQ(ntfy_priority_digit(3), '3');
}

TEST_F(Senders, EmptyNtfyServerGoesToThePublicOne) {
  lookup.credentials.erase("ntfy.QEL_NOTIFY_NTFY_SERVER");
  settings.endpoints.ntfy = stub.base() + "/public/";
  ASSERT_TRUE(send("ntfy"));
  EXPECT_EQ(stub.requests().back().target, "/public/topic-x");
}

TEST_F(Senders, StatusAloneDecides) {
  struct Case {
    int status;
    std::optional<std::string> error;
  };
  const Case cases[] = {{200, std::nullopt}, {204, std::nullopt}, {300, "Telegram answered HTTP 300"},
                        {500, "Telegram answered HTTP 500"}};
  for (const auto& c : cases) {
    stub.set_script([s = c.status](const StubRequest&) { return test::stub_reply(s, {}, ""); });
    auto out = send("telegram");
    if (!c.error) {
      EXPECT_TRUE(out) << c.status;
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    }
  }
  // Twilio's label serves both of its channels; Resend's the e-mail.
  stub.set_script([](const StubRequest&) { return test::stub_reply(401, {}, ""); });
  EXPECT_EQ(send("sms").error(), "Twilio answered HTTP 401");
  EXPECT_EQ(send("call").error(), "Twilio answered HTTP 401");
  EXPECT_EQ(send("email").error(), "Resend answered HTTP 401");
  // 199 is interim to the client: some failure, never success.
  stub.set_script([](const StubRequest&) { return StubReply{"HTTP/1.1 199 Odd\r\n\r\n"}; });
  EXPECT_FALSE(send("telegram"));
}

TEST_F(Senders, RefusalsBeforeAnyRequest) {
  for (const char* name : {"desktop", "sound", "Discord", ""}) {
    auto out = send(name);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "no sender for channel `" + std::string(name) + "`");
  }
  lookup.credentials["discord.QEL_NOTIFY_DISCORD_WEBHOOK"] = "not a url";
  EXPECT_TRUE(send("discord").error().starts_with("Discord could not be reached: invalid URL"));
  EXPECT_EQ(send("ntfy", alarm("line\nfeed")).error(), "ntfy could not be reached: invalid header value for Title");
  EXPECT_EQ(stub.count(), 0u);
}

TEST_F(Senders, StallAndRefusedPort) {
  stub.set_script([](const StubRequest&) {
    StubReply r = test::stub_reply(200, {}, "");
    r.delay = std::chrono::seconds(30);
    return r;
  });
  settings.time_limit = std::chrono::milliseconds(300);
  auto out = send("telegram");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Telegram could not be reached: ")) << out.error();
  settings.endpoints.telegram = "http://127.0.0.1:" + std::to_string(test::closed_port());
  out = send("telegram");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("Telegram could not be reached: ")) << out.error();
  EXPECT_EQ(out.error().find("123:tok"), std::string::npos);
  EXPECT_EQ(out.error().find("sendMessage"), std::string::npos);
}

// No failure text holds a credential: not the webhook's path, the token in Telegram's path, the
// topic, the keys or the numbers.
TEST_F(Senders, FailureTextsHoldNoSecret) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  lookup.credentials["discord.QEL_NOTIFY_DISCORD_WEBHOOK"] = closed + "/api/webhooks/1/SECRETHOOK?wait=SECRETQ";
  lookup.credentials["ntfy.QEL_NOTIFY_NTFY_SERVER"] = "http://SECRETUSER:SECRETPW@127.0.0.1:" +
                                                     std::to_string(test::closed_port());
  lookup.credentials["ntfy.QEL_NOTIFY_NTFY_TOPIC"] = "SECRETTOPIC";
  lookup.credentials["telegram.QEL_NOTIFY_TELEGRAM_TOKEN"] = "SECRETTOKEN";
  lookup.credentials["email.QEL_NOTIFY_RESEND_KEY"] = "SECRET\nKEY";  // refused as a header value
  lookup.credentials["sms.QEL_NOTIFY_TWILIO_SID"] = "SECRETSID";
  lookup.credentials["sms.QEL_NOTIFY_TWILIO_TOKEN"] = "SECRETTWILIO";
  settings.endpoints = ServiceEndpoints{closed, closed, closed, closed};
  for (const char* channel : {"discord", "telegram", "ntfy", "email", "sms", "call"}) {
    auto out = send(channel);
    ASSERT_FALSE(out) << channel;
    EXPECT_EQ(out.error().find("SECRET"), std::string::npos) << out.error();
  }
  EXPECT_EQ(stub.count(), 0u);
}

TEST(SenderPieces, XmlEscapeAndRecipients) {
  EXPECT_EQ(xml_escape(R"(a"b&c'd<e>f)"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
  EXPECT_EQ(xml_escape("line\nfeed é"), "line\nfeed é");
  EXPECT_EQ(xml_escape(""), "");
  EXPECT_EQ(email_recipients("a@b, c@d ,"), (std::vector<std::string>{"a@b", "c@d"}));
  EXPECT_EQ(email_recipients(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(email_recipients("one@x"), std::vector<std::string>{"one@x"});
  EXPECT_EQ(form_encode({{"A b", "x=y&z~"}}), "A+b=x%3Dy%26z%7E");
}

}  // namespace
}  // namespace qel::notify
