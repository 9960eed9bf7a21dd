/*
 * Checks when refresh_token asks the cloud for a new token, and what each reply does to the stored
 * session. The fixture clock now is moved by hand, and a stub stands in for the cloud and counts
 * requests. save_session and read_session set and read the session both in memory and in the
 * account file. The cases cover the pace of attempts, the expiry margin and forcing, each reply
 * status, a signed-out client, replies that arrive after the session changed, and the background
 * task with no client installed.
 */
#include <atomic>
#include <condition_variable>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/upstream/account.h"
#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

using Refresh = UpstreamFixture;

// The shape the cloud answers with, which is also what a stored session decodes from.
std::string stored_json(const std::string& token, std::int64_t exp) {
  return R"({"token":")" + token + R"(","expires_at":)" + std::to_string(exp) + R"(,"tenant":"acme-1","device":"pc"})";
}

// With expiry three days off and passes 60 s apart, the first pass sends and the next 14 do not.
// The 16th pass, 900 s after the first, sends again.
TEST_F(Refresh, RhythmHoldsBackWhileFarFromExpiry) {
  HttpStub stub([&](const StubRequest&) { return qel::test::stub_json(200, stored_json("same", now + 86400 * 3)); });
  auto client = make(stub.base());
  save_session(*client, Stored{"same", now + 86400 * 3, "acme-1", "pc"});
  std::vector<bool> sent;
  for (int pass = 0; pass < 16; ++pass) {
    size_t before = stub.count();
    run(refresh_token(*client, false));
    sent.push_back(stub.count() > before);
    now += 60;
  }
  // One at once, none for the next 14 passes, then one at 900 s.
  std::vector<bool> want(16, false);
  want[0] = want[15] = true;
  EXPECT_EQ(sent, want);
  // The refresh is a POST to /token/refresh with the current token as a bearer and an empty body.
  auto req = stub.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/token/refresh");
  EXPECT_EQ(req.values("Authorization"), std::vector<std::string>{"Bearer same"});
  EXPECT_EQ(req.values("User-Agent"), std::vector<std::string>{"TessalyTerminal/0.1"});
  EXPECT_EQ(req.body, "");
}

// With the last attempt one second ago, only the margin or force decides. 7200 s left sends, 7201
// s does not unless forced, and an already expired token sends. Every attempt records now as the
// last attempt time.
TEST_F(Refresh, MarginAndForce) {
  HttpStub stub([&](const StubRequest&) { return qel::test::stub_json(500, "{}"); });
  auto client = make(stub.base());
  struct Case {
    std::int64_t remaining;
    bool force, sends;
  } cases[] = {{7200, false, true}, {7201, false, false}, {7201, true, true}, {-50, false, true}};
  for (const auto& c : cases) {
    save_session(*client, Stored{"t", now + c.remaining, "acme-1", "pc"});
    client->last_refresh_attempt = now - 1;  // recent
    size_t before = stub.count();
    run(refresh_token(*client, c.force));
    EXPECT_EQ(stub.count() > before, c.sends) << c.remaining << " force " << c.force;
    if (c.sends) {
      EXPECT_EQ(client->last_refresh_attempt, now);
    }
  }
  // The stub answers 500 throughout, which logs a failure with its status and keeps the session.
  EXPECT_NE(logs().find("token refresh failed"), std::string::npos);
  EXPECT_NE(logs().find("status=500"), std::string::npos);
  EXPECT_TRUE(read_session(*client)) << "a 500 keeps the session";
}

// Only a 401 signs out and deletes the account file. A 200 with a complete session replaces the
// token, and every other outcome keeps the old one. Replies cut off after their head show that the
// status alone decides.
TEST_F(Refresh, OutcomesByReply) {
  struct Case {
    std::string name;
    StubReply reply;
    bool unreachable;
    std::string log;
    std::optional<std::string> token_after;  // none: signed out
  } cases[] = {
      {"renewed", qel::test::stub_json(200, stored_json("new", now + 999)), false, "token refreshed", "old"},
      {"no device", qel::test::stub_json(200, R"({"token":"x","expires_at":1,"tenant":"t"})"), false,
       "token refresh answered with something else", "old"},
      {"refused", qel::test::stub_json(401, "{}"), false, "the cloud refused the refresh; signed out", std::nullopt},
      {"forbidden", qel::test::stub_json(403, "{}"), false, "token refresh failed", "old"},
      {"down", {}, true, "token refresh unreachable; will retry", "old"},
      // The body breaks off after the head: the status still decides.
      {"cut-off renewal", StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"token\""}, false,
       "token refresh answered with something else", "old"},
      {"cut-off refusal", StubReply{"HTTP/1.1 401 Unauthorized\r\nContent-Length: 99\r\n\r\n{"}, false,
       "the cloud refused the refresh; signed out", std::nullopt},
      {"cut-off 503", StubReply{"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 99\r\n\r\n{"}, false,
       "token refresh failed", "old"},
  };
  // The renewed case expects the new token rather than the one in its initializer.
  cases[0].token_after = "new";
  for (auto& c : cases) {
    HttpStub stub([&](const StubRequest&) { return c.reply; });
    // The unreachable case points at a port nothing listens on.
    std::string base = c.unreachable ? "http://127.0.0.1:" + std::to_string(qel::test::closed_port()) : stub.base();
    auto client = make(base);
    save_session(*client, Stored{"old", now + 10, "acme-1", "pc"});
    // Clears the log so each case finds only its own line.
    log_lines.str("");
    run(refresh_token(*client, false));
    EXPECT_NE(logs().find(c.log), std::string::npos) << c.name << ": " << logs();
    auto s = read_session(*client);
    EXPECT_EQ(s ? std::optional<std::string>(s->token) : std::nullopt, c.token_after) << c.name;
    // The account file exists exactly when a session remains.
    EXPECT_EQ(std::filesystem::exists(account()), c.token_after.has_value()) << c.name;
    std::filesystem::remove(account());
  }
}

// With no session, neither the background refresh nor the account refresh endpoint sends anything
// or logs. The endpoint answers 200 with signed_in false.
TEST_F(Refresh, SignedOutSendsNothing) {
  HttpStub stub([&](const StubRequest&) { return qel::test::stub_json(200, "{}"); });
  auto client = make(stub.base());
  run(refresh_token(*client, false));
  http::Request req("POST", "/api/account/refresh");
  auto r = run(post_account_refresh(req));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("signed_in":false)"), std::string::npos);
  EXPECT_EQ(stub.count(), 0u);
  EXPECT_EQ(logs(), "");
}

// A reply that arrives after the session changed must not undo the change.
TEST_F(Refresh, LateRepliesAreDropped) {
  struct Case {
    std::string name;
    int status;
    bool sign_out_meanwhile;  // else a new sign-in meanwhile
  } cases[] = {{"success after sign-out", 200, true}, {"401 after a new sign-in", 401, false}};
  for (const auto& c : cases) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // The stub holds its reply until released, so the session change below lands while the refresh
    // is still waiting for its answer.
    HttpStub stub([&](const StubRequest&) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      return qel::test::stub_json(c.status, stored_json("late", now + 999));
    });
    auto client = make(stub.base());
    save_session(*client, Stored{"old", now + 10, "acme-1", "pc"});
    asio::co_spawn(ioc, refresh_token(*client, true), asio::detached);
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          // Polls every 2 ms until the stub has received the request, then changes the session and
          // releases the reply.
          while (stub.count() == 0) {
            t.expires_after(std::chrono::milliseconds(2));
            co_await t.async_wait(asio::use_awaitable);
          }
          if (c.sign_out_meanwhile) {
            save_session(*client, std::nullopt);
          } else {
            save_session(*client, Stored{"newer", now + 50, "acme-1", "pc"});
          }
          std::lock_guard lk(mu);
          release = true;
          cv.notify_all();
        },
        asio::detached);
    ioc.restart();
    ioc.run();
    auto s = read_session(*client);
    if (c.sign_out_meanwhile) {
      EXPECT_FALSE(s) << c.name;
      EXPECT_FALSE(std::filesystem::exists(account())) << c.name;
    } else {
      ASSERT_TRUE(s) << c.name;
      EXPECT_EQ(s->token, "newer") << c.name;
      EXPECT_TRUE(std::filesystem::exists(account())) << c.name;
    }
    // Whether the late reply was a success or a 401, the session set meanwhile stays and the drop
    // is logged.
    EXPECT_NE(logs().find("token refresh reply dropped"), std::string::npos) << c.name;
  }
}

// With no upstream client installed, the background task returns instead of waiting.
TEST_F(Refresh, TaskEndsWithoutAClient) {
  testing::set_upstream_client(nullptr);
  run(token_refresh_task());  // returns at once
  SUCCEED();
}

}  // namespace
}  // namespace qel::upstream::test
