// The client against the Python stand-in of the data server: device sign-in with a real
// approval, tokens minted by the stand-in's JWT library, refresh, a refused refresh, and a
// forward checked through the stand-in's own request log.
#include <cstdio>
#include <fstream>

#include "json/reader.h"
#include "json/writer.h"
#include "server/tenant/token/token.h"
#include "server/upstream/account.h"
#include "server/upstream/middleware.h"
#include "support/token_minter.h"
#include "processes.h"
#include "upstream_fixture.h"

namespace qel::upstream::test {
namespace {

using WithStandIn = UpstreamFixture;

TEST_F(WithStandIn, SignInRefreshForwardAndRefusal) {
  if (!python_jwt_available())
    GTEST_SKIP() << "python3-jwt and python3-cryptography are not installed";
  qel::test::TokenMinter signer;
  std::filesystem::create_directories(dir);
  std::string key_path = (dir / "signing.pem").string();
  std::ofstream(key_path) << signer.private_pem();
  StandIn standin({"--key", key_path});
  ASSERT_GT(standin.port(), 0);
  now = system_unix_now();
  auto client = make(standin.base());
  auto ctl = [&](std::string method, std::string path) -> asio::awaitable<platform::HttpReply> {
    platform::HttpRequest r;
    r.method = std::move(method);
    r.url = standin.base() + path;
    co_return (co_await client->http->send(std::move(r))).value();
  };

  // Sign in: the code comes back, the operator approves, the poll task saves the session.
  auto login = run([&]() -> asio::awaitable<http::Response> {
    auto answer = co_await sign_in(read_json(R"({"device_name":"desk"})").value());
    co_await ctl("POST", "/_ctl/approve");
    co_return answer;
  }());
  EXPECT_EQ(login.status, 200);
  auto code = read_json(login.body).value();
  EXPECT_TRUE(code.contains("user_code"));
  auto session = read_session(*client);
  ASSERT_TRUE(session) << logs();
  EXPECT_EQ(session->tenant, "acme-1");
  EXPECT_EQ(session->device, "desk");
  EXPECT_FALSE(client->pending);
  ASSERT_TRUE(read_account());
  EXPECT_EQ(*read_account(), stored_file_text(*session));
  // The stand-in's library-minted token verifies here and names the tenant.
  auto key = tenant::decoding_key_from_pem(signer.public_pem()).value();
  auto claims = tenant::verify_token_with(*key, session->token, system_unix_now());
  ASSERT_TRUE(claims) << claims.error();
  EXPECT_EQ(claims->sub, "acme-1");
  EXPECT_EQ(session_tenant()->id, "acme-1");

  // A forward carries the session's token and the query byte for byte.
  http::Request page("GET", "/api/news?a=1&a=2&b=&c=%2F");
  page.headers().add("Cookie", "x=1");
  http::Handler no_router = [](http::Request&) -> asio::awaitable<http::Response> { co_return http::Response::empty(404); };
  auto echoed = run(merge_fill(page, no_router));
  EXPECT_EQ(echoed.status, 200);
  auto echo = read_json(echoed.body).value();
  EXPECT_EQ(echo["target"], "/api/news?a=1&a=2&b=&c=%2F");
  std::string headers = to_json_text(echo["headers"]);
  EXPECT_NE(headers.find("Bearer " + session->token), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Cookie"), std::string::npos) << headers;

  // The history of the footprint comes through the join.
  http::Request footprint("GET", "/api/footprint");
  auto history = run(merge_fill(footprint, no_router));
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(read_json(history.body).value()["bars"].size(), 31u);

  // A forced refresh saves a new session; a refused one signs out and removes the file.
  run(refresh_token(*client, true));
  EXPECT_NE(logs().find("token refreshed"), std::string::npos) << logs();
  EXPECT_TRUE(read_session(*client));
  run(ctl("POST", "/_ctl/fault?path=/token/refresh&status=401"));
  run(refresh_token(*client, true));
  EXPECT_FALSE(read_session(*client));
  EXPECT_FALSE(std::filesystem::exists(account()));

  auto log = read_json(run(ctl("GET", "/_ctl/log")).body).value();
  EXPECT_EQ(log["requests"][0]["target"], "/device/code");
  EXPECT_EQ(log["requests"][0]["device_name"], "desk");
}

}  // namespace
}  // namespace qel::upstream::test
