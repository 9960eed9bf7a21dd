/*
 * Tests the account login handler and the device sign-in flow against a loopback HTTP stub that
 * stands in for the data server. The fixture's clock and instant sleep let a whole poll loop run
 * inside one `run` call. Stub handlers often read `client->pending` under `pending_mu` while a
 * token request is in flight, to see the status the poll task has left at that moment. Later tests
 * race the poll task against a newer sign-in, a sign-out, and a sign-in planted from a log hook,
 * and check that each task touches only its own pending sign-in.
 */
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "json/reader.h"
#include "server/upstream/account.h"
#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

using SignIn = UpstreamFixture;

// The user code is always "U-" plus the device code, and the interval is spliced in as raw text so
// that cases can send -1 or 1.5; code_reply("dc1", 600, "1") gives
// {"device_code":"dc1","user_code":"U-dc1",...,"expires_in":600,"interval":1}.
std::string code_reply(const std::string& code, std::int64_t expires_in, std::string interval = "0") {
  return R"({"device_code":")" + code + R"(","user_code":"U-)" + code + R"(","verification_uri":"http://v/a",)" +
         R"("expires_in":)" + std::to_string(expires_in) + R"(,"interval":)" + interval + "}";
}

// A token reply the client accepts as a session; the tenant "acme-1" is what the sign-in log line
// is checked for.
std::string stored_json(const std::string& token) {
  return R"({"token":")" + token + R"(","expires_at":1900000000,"tenant":"acme-1","device":"desk"})";
}

// Yields "" when the body is not JSON or has no device_code, so a test can tell which sign-in's
// task sent a token request.
std::string device_code_of(const StubRequest& r) {
  auto v = read_json(r.body);
  return v && v->contains("device_code") ? (*v)["device_code"].get<std::string>() : "";
}

// With no content type no header is added at all, which the handler treats differently from a
// non-JSON type.
http::Request login(std::optional<std::string> content_type, std::string body) {
  http::Request req("POST", "/api/account/login");
  if (content_type) req.headers().add("Content-Type", *content_type);
  req.set_body(std::move(body));
  return req;
}

// The cases fix the order: a non-JSON Content-Type gives 415 and malformed or duplicate-key JSON
// gives 400 even with no client installed, and only a body that passes reaches the 409 for a local
// installation. Without a Content-Type the body is not read at all. A "+json" type with parameters
// counts as JSON, and a non-object such as [1] is still accepted.
TEST_F(SignIn, BodyRulesComeBeforeEverythingElse) {
  HttpStub stub([&](const StubRequest&) { return qel::test::stub_json(200, code_reply("c", 0)); });
  struct Case {
    bool client;
    std::optional<std::string> type;
    std::string body;
    int status;
  } cases[] = {
      {true, "text/plain", "{}", 415},
      {true, "application/json", "{bad", 400},
      {true, "application/json", "{\"a\":1,\"a\":2}", 400},
      {false, "text/plain", "{}", 415},
      {false, "application/json", "[", 400},
      {false, "application/json", "{}", 409},
      {false, std::nullopt, "not json at all", 409},
      {true, std::nullopt, "not json at all", 200},
      {true, "application/vnd.x+json; charset=utf-8", "[1]", 200},
  };
  for (const auto& c : cases) {
    if (c.client) {
      make(stub.base());
    } else {
      // With no client installed, the handler answers as the local installation.
      testing::set_upstream_client(nullptr);
    }
    // Counting before each case lets the check below prove that only the 200 cases ever reach the
    // data server.
    size_t before = stub.count();
    auto req = login(c.type, c.body);
    auto r = run(post_account_login(req));
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.body, R"({"error":"This is the local installation, so there is nothing to sign in to."})");
    }
    EXPECT_EQ(stub.count() > before, c.status == 200) << c.body;
  }
}

// A string device_name in an object body wins even when empty. A non-string value or a non-object
// body falls back to COMPUTERNAME, then HOSTNAME, then "this PC". An empty COMPUTERNAME is sent as
// is rather than falling through to HOSTNAME.
TEST_F(SignIn, DeviceNameFromBodyThenEnvironment) {
  HttpStub stub([&](const StubRequest&) { return qel::test::stub_json(200, code_reply("c", 0)); });
  make(stub.base());
  struct Case {
    std::optional<std::string> body;
    const char* computer;
    const char* host;
    std::string sent;
  } cases[] = {
      {R"({"device_name":"desk"})", "box", "h", "desk"},
      {R"({"device_name":""})", "box", "h", ""},
      {R"({"device_name":5})", "box", "h", "box"},
      {R"(["desk"])", "box", "h", "box"},
      {std::nullopt, "", "h", ""},
      {std::nullopt, nullptr, "h", "h"},
      {std::nullopt, nullptr, nullptr, "this PC"},
  };
  for (const auto& c : cases) {
    // The variables are process-wide, so each case sets or removes both, and the end of the test
    // removes them for later tests.
    c.computer ? setenv("COMPUTERNAME", c.computer, 1) : unsetenv("COMPUTERNAME");
    c.host ? setenv("HOSTNAME", c.host, 1) : unsetenv("HOSTNAME");
    auto req = c.body ? login("application/json", *c.body) : login(std::nullopt, "");
    ASSERT_EQ(run(post_account_login(req)).status, 200);
    auto sent = stub.requests().back();
    EXPECT_EQ(sent.target, "/device/code");
    EXPECT_EQ(sent.values("Content-Type"), std::vector<std::string>{"application/json"});
    // The device-code request goes out without a token.
    EXPECT_FALSE(sent.has("Authorization"));
    EXPECT_EQ(read_json(sent.body).value()["device_name"], c.sent);
  }
  unsetenv("COMPUTERNAME");
  unsetenv("HOSTNAME");
}

// A failed device-code step answers 502 with a reason, keeps any earlier pending sign-in and
// starts no poll task. A closed port gives the "cannot be reached" body, while a refused status or
// an unreadable, incomplete or badly typed reply (no interval, -1, 1.5) gives a reason prefix.
TEST_F(SignIn, DeviceCodeFailuresAnswer502AndKeepThePending) {
  auto client = make("http://127.0.0.1:" + std::to_string(qel::test::closed_port()));
  auto down = run(sign_in(std::nullopt));
  EXPECT_EQ(down.status, 502);
  // rfind(x, 0) == 0 is a prefix test; the reason that follows depends on the system's connection
  // error.
  EXPECT_EQ(down.body.rfind(R"({"available":false,"error":"The data server cannot be reached.","reason":")", 0), 0u);
  EXPECT_NE(down.body.find(R"(","hint":"History and the cross-venue views come from )"), std::string::npos);

  struct Case {
    StubReply reply;
    std::string reason;  // prefix
  } cases[] = {
      {qel::test::stub_json(404, "{}"), "device code refused: 404 Not Found"},
      {qel::test::stub_json(599, "{}"), "device code refused: 599 <unknown status code>"},
      {qel::test::stub_json(200, R"({"device_code":"c","user_code":"u","verification_uri":"v","expires_in":5})"),
       "bad device-code reply: "},
      {qel::test::stub_json(200, code_reply("c", 5, "-1")), "bad device-code reply: "},
      {qel::test::stub_json(200, code_reply("c", 5, "1.5")), "bad device-code reply: "},
      {qel::test::stub_json(200, "<html>"), "bad device-code reply: "},
      // The body breaks off after the head: the status still decides.
      {StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"device_code\""}, "bad device-code reply: "},
      {StubReply{"HTTP/1.1 404 Not Found\r\nContent-Length: 90\r\n\r\n{"}, "device code refused: 404 Not Found"},
  };
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest&) { return c.reply; });
    client = make(stub.base());
    // A planted earlier sign-in, checked below to survive the failure unchanged.
    client->pending = PendingSignIn{"OLD", "u", now + 100, "Waiting for approval on the website.", "old"};
    auto r = run(sign_in(std::nullopt));
    EXPECT_EQ(r.status, 502);
    auto body = read_json(r.body).value();
    EXPECT_EQ(body["reason"].get<std::string>().rfind(c.reason, 0), 0u) << body["reason"];
    ASSERT_TRUE(client->pending);
    EXPECT_EQ(client->pending->user_code, "OLD");
    // One request means only the device-code call went out; no token poll followed.
    EXPECT_EQ(stub.count(), 1u) << "no poll task started";
  }
}

// With interval 1 the fixture records four 2-second sleeps, one per token request. A 503 sets the
// status sentence, and it stays through the following authorization_pending replies. The fourth
// reply signs in: the session is saved, the pending sign-in is cleared and the tenant is logged.
TEST_F(SignIn, PollsAtTheGivenPauseUntilApproved) {
  int token_requests = 0;
  std::vector<std::string> seen;
  std::shared_ptr<UpstreamClient> client;
  HttpStub stub([&](const StubRequest& r) {
    if (r.target == "/device/code") return qel::test::stub_json(200, code_reply("dc1", 600, "1"));
    {
      // The stub runs while the poll task waits on this request, so it reads under the same lock
      // the client uses.
      std::shared_lock lk(client->pending_mu);
      seen.push_back(client->pending ? client->pending->status : "<none>");
    }
    ++token_requests;
    if (token_requests == 1) return qel::test::stub_json(503, "{}");
    if (token_requests < 4) return qel::test::stub_json(400, R"({"error":"authorization_pending"})");
    return qel::test::stub_json(200, stored_json("tok"));
  });
  client = make(stub.base());
  auto r = run(sign_in(std::nullopt));
  EXPECT_EQ(r.status, 200);
  // The reply carries the user code, link and lifetime only; the device code stays inside the
  // client.
  EXPECT_EQ(r.body, R"({"user_code":"U-dc1","verification_uri":"http://v/a","expires_in":600})");
  EXPECT_EQ(sleeps, (std::vector<std::int64_t>{2, 2, 2, 2}));
  EXPECT_EQ(seen, (std::vector<std::string>{"Waiting for approval on the website.",
                                            "The cloud answered with 503 Service Unavailable.",
                                            "The cloud answered with 503 Service Unavailable.",
                                            "The cloud answered with 503 Service Unavailable."}));
  // Request 0 is the device-code call, so index 1 is the first token poll.
  auto token_req = stub.requests().at(1);
  EXPECT_EQ(token_req.target, "/device/token");
  EXPECT_EQ(token_req.body, R"({"device_code":"dc1"})");
  EXPECT_FALSE(token_req.has("Authorization"));
  ASSERT_TRUE(read_session(*client));
  EXPECT_EQ(read_session(*client)->token, "tok");
  EXPECT_TRUE(std::filesystem::exists(account()));
  EXPECT_FALSE(client->pending);
  EXPECT_NE(logs().find("signed in"), std::string::npos);
  EXPECT_NE(logs().find("tenant=acme-1"), std::string::npos);
}

// A token reply that breaks off or lacks a member becomes "could not be read (...)". A broken-off
// error reply is still told by its status line. The second token request answers 410 to end the
// task and records the status it sees, and no session is saved.
TEST_F(SignIn, UnreadableTokenRepliesBecomeTheStatusSentence) {
  struct Case {
    StubReply first;
    std::string status;  // prefix, as the next request sees it
  } cases[] = {
      {StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"token\""}, "The cloud's reply could not be read ("},
      {qel::test::stub_json(200, R"({"token":"t","expires_at":1,"tenant":"a"})"), "The cloud's reply could not be read ("},
      {StubReply{"HTTP/1.1 429 Too Many Requests\r\nContent-Length: 90\r\n\r\n{"},
       "The cloud answered with 429 Too Many Requests."},
  };
  for (const auto& c : cases) {
    std::shared_ptr<UpstreamClient> client;
    int token_requests = 0;
    std::string seen;
    HttpStub stub([&](const StubRequest& r) {
      if (r.target == "/device/code") return qel::test::stub_json(200, code_reply("dc", 600, "2"));
      // Only the first token reply comes from the case; every later one records the status and
      // then ends the task.
      if (++token_requests == 1) return c.first;
      std::shared_lock lk(client->pending_mu);
      seen = client->pending ? client->pending->status : "<none>";
      return qel::test::stub_json(410, "{}");
    });
    client = make(stub.base());
    run(sign_in(std::nullopt));
    EXPECT_EQ(seen.rfind(c.status, 0), 0u) << seen;
    EXPECT_FALSE(read_session(*client));
  }
}

// A lifetime of 0 or less sends no token request. A 410 ends the poll after one request, and a
// 5-second code with interval 2 gets three requests before expiry. Each case still answers 200
// with the given expires_in and leaves the pending sign-in with the expired sentence.
TEST_F(SignIn, EndsOnExpiryOr410) {
  struct Case {
    std::int64_t expires_in;
    int token_status;
    size_t token_requests;
  } cases[] = {{0, 400, 0}, {-5, 400, 0}, {600, 410, 1}, {5, 400, 3}};
  for (const auto& c : cases) {
    HttpStub stub([&](const StubRequest& r) {
      if (r.target == "/device/code") return qel::test::stub_json(200, code_reply("dc", c.expires_in, "2"));
      return qel::test::stub_json(c.token_status, "{}");
    });
    auto client = make(stub.base());
    auto r = run(sign_in(std::nullopt));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("expires_in":)" + std::to_string(c.expires_in)), std::string::npos);
    // Minus one for the device-code request.
    EXPECT_EQ(stub.count() - 1, c.token_requests) << c.expires_in;
    ASSERT_TRUE(client->pending);
    EXPECT_EQ(client->pending->status, "The code expired. Start again.");
    EXPECT_EQ(client->pending->user_code, "U-dc");
  }
}

// An earlier sign-in's task stops once a newer sign-in replaces it: its 410 no longer reaches
// the newer sign-in's status.
TEST_F(SignIn, ReplacedSignInStopsItsTask) {
  int codes = 0;
  std::vector<std::string> seen_by_second;
  std::shared_ptr<UpstreamClient> client;
  HttpStub stub([&](const StubRequest& r) {
    if (r.target == "/device/code") {
      ++codes;
      // The first code lives 600 s so only its replacement can stop it; the second lives 20 s so
      // its own task ends by expiry.
      return qel::test::stub_json(200, code_reply(codes == 1 ? "first" : "second", codes == 1 ? 600 : 20, "2"));
    }
    // A 410 for the first code would set the expired sentence if its task still wrote to the
    // pending sign-in.
    if (device_code_of(r) == "first") return qel::test::stub_json(410, "{}");
    std::shared_lock lk(client->pending_mu);
    // Every status the second sign-in's polls see must still be the waiting sentence, proving the
    // first task wrote nothing.
    seen_by_second.push_back(client->pending->status);
    return qel::test::stub_json(400, "{}");
  });
  client = make(stub.base());
  // Both sign-ins run in one run call, so the first one's poll task is still alive when the second
  // starts.
  run([&]() -> asio::awaitable<void> {
    co_await sign_in(std::nullopt);
    co_await sign_in(std::nullopt);
  }());
  ASSERT_FALSE(seen_by_second.empty());
  for (const auto& s : seen_by_second) EXPECT_EQ(s, "Waiting for approval on the website.");
  EXPECT_EQ(client->pending->user_code, "U-second");
}

// Signing out while a sign-in is pending: an approval that comes later does not sign in again.
TEST_F(SignIn, SignOutStopsThePendingSignIn) {
  std::shared_ptr<UpstreamClient> client;
  HttpStub stub([&](const StubRequest& r) {
    if (r.target == "/device/code") return qel::test::stub_json(200, code_reply("dc", 600, "2"));
    // The operator signs out while this request is under way; then the code is approved.
    {
      // save_mu is taken before pending_mu, the same order the sign-out path here uses.
      std::lock_guard lk(client->save_mu);
      detail::save_session_locked(*client, std::nullopt);
      std::unique_lock plk(client->pending_mu);
      client->pending.reset();
    }
    // An approval arriving after the sign-out; the checks below require that it is neither saved
    // nor written to the file.
    return qel::test::stub_json(200, stored_json("late"));
  });
  client = make(stub.base());
  run(sign_in(std::nullopt));
  EXPECT_FALSE(read_session(*client));
  EXPECT_FALSE(std::filesystem::exists(account()));
  // Two requests: the task stops after this reply instead of polling again.
  EXPECT_EQ(stub.count(), 2u);
}

// Runs a step of the test at the moment a log line with the given text is written.
struct HookSink final : spdlog::sinks::base_sink<std::mutex> {
  std::string text;
  std::function<void()> hook;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The hook runs inside the logging call itself, so it acts at the exact point where the
    // finishing task logs "signed in".
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(text) != std::string_view::npos && hook) hook();
  }
  void flush_() override {}
};

// A new sign-in that starts while an approved one is being saved stays pending: the finishing
// task clears only its own sign-in.
TEST_F(SignIn, FinishingTaskLeavesANewerSignInPending) {
  HttpStub stub([&](const StubRequest& r) {
    if (r.target == "/device/code") return qel::test::stub_json(200, code_reply("older", 600, "2"));
    return qel::test::stub_json(200, stored_json("tok"));
  });
  auto client = make(stub.base());
  auto sink = std::make_shared<HookSink>();
  sink->text = "signed in";
  // The sink is installed process-wide and may outlive the client, so it holds only a weak
  // reference and does nothing once the client is gone.
  sink->hook = [weak = std::weak_ptr<UpstreamClient>(client), at = now + 600] {
    auto c = weak.lock();
    if (!c) return;
    std::unique_lock lk(c->pending_mu);
    c->pending = PendingSignIn{"U-newer", "http://v/a", at, "Waiting for approval on the website.", "newer"};
  };
  // This replaces the fixture's capturing sink, so logs() sees nothing in this test.
  log::install_logging(log::LogSettings{log::LogFilter::parse("debug"), false}, sink);
  run(sign_in(std::nullopt));
  ASSERT_TRUE(read_session(*client));
  EXPECT_EQ(read_session(*client)->token, "tok");
  ASSERT_TRUE(client->pending) << "the newer sign-in was cleared by the older task";
  EXPECT_EQ(client->pending->user_code, "U-newer");
}

}  // namespace
}  // namespace qel::upstream::test
