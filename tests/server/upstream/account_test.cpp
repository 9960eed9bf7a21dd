/*
 * Checks account_status and the logout handler against upstream clients built by the fixture's
 * make. The status JSON keeps a fixed key order for each mode. Local has no client; a signed-out
 * client has null fields. A client with a saved session and a PendingSignIn fills tenant, device,
 * expiry and pending.
 */
#include "server/upstream/account.h"

#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

using Account = UpstreamFixture;

std::string body(const http::Response& r) { return r.body; }

TEST_F(Account, StatusKeysInOrderForEveryState) {
  testing::set_upstream_client(nullptr);
  EXPECT_EQ(body(account_status()), R"({"mode":"local","signed_in":false})");

  // The trailing slashes are dropped from the upstream the status shows.
  auto client = make("http://127.0.0.1:9//");
  EXPECT_EQ(body(account_status()),
            R"({"mode":"client","upstream":"http://127.0.0.1:9","signed_in":false,"tenant":null,"device":null,)"
            R"("expires_at":null,"pending":null})");
  client->pending = PendingSignIn{"AB-CD", "http://v/activate", 1800000600, "Waiting for approval on the website.", "dc"};
  save_session(*client, Stored{"t", 5, "acme-1", "pc"});  // long expired: still shown
  EXPECT_EQ(body(account_status()),
            R"({"mode":"client","upstream":"http://127.0.0.1:9","signed_in":true,"tenant":"acme-1","device":"pc",)"
            R"("expires_at":5,"pending":{"user_code":"AB-CD","verification_uri":"http://v/activate",)"
            R"("expires_at":1800000600,"status":"Waiting for approval on the website."}})");
  // Passing true as the second argument gives a client in fill mode.
  make("http://x", true);
  EXPECT_EQ(body(account_status()).rfind(R"({"mode":"fill","upstream":"http://x",)", 0), 0u);
}

TEST_F(Account, LogoutClearsSessionPendingAndFile) {
  auto client = make("http://127.0.0.1:9");
  save_session(*client, Stored{"t", 5, "acme-1", "pc"});
  client->pending = PendingSignIn{"A", "u", 1, "s", "dc"};
  http::Request req("POST", "/api/account/logout");
  // Logout runs twice to show it gives the same reply when nothing is left to clear.
  for (int i = 0; i < 2; ++i) {
    auto r = run(logout(req));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"signed_in":false})");
  }
  EXPECT_FALSE(std::filesystem::exists(account()));
  auto status = run(get_account(req));
  EXPECT_NE(status.body.find(R"("signed_in":false)"), std::string::npos);
  EXPECT_NE(status.body.find(R"("pending":null)"), std::string::npos);
  EXPECT_EQ(logs(), "");
  // With no upstream client at all, logout still answers signed out.
  testing::set_upstream_client(nullptr);
  EXPECT_EQ(run(logout(req)).body, R"({"signed_in":false})");
}

}  // namespace
}  // namespace qel::upstream::test
