/*
 * Tests the tenant layer. It checks how require_signed_in, require_own_installation and
 * require_local_trading admit or reject a request depending on server mode and Authorization
 * header, how a stored upstream session supplies the tenant until it expires, and where per-tenant
 * stores live. The fixture switches mode through test hooks for the token key and the upstream
 * client. TearDown clears both hooks and the store directory, so the next test starts bare.
 */
#include "server/tenant/tenant.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/tenant/token/token.h"
#include "server/upstream/client.h"
#include "support/token_minter.h"

namespace qel::tenant {
namespace {
namespace asio = boost::asio;

// Public sets the token key and an upstream client. Client sets only a client, and Fill sets a
// client with its fill flag on. Local sets neither.
enum class Mode { Public, Client, Fill, Local };

struct TenantFixture : ::testing::Test {
  asio::io_context ioc;
  test::TokenMinter minter;
  std::int64_t wall = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Token expiries use wall. The upstream client reads clock, which starts equal, so a test can
  // move the session's time without touching tokens.
  std::int64_t clock = wall;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-tenant-" + std::to_string(getpid()));

  void TearDown() override {
    testing::set_token_key(nullptr);
    upstream::testing::set_upstream_client(nullptr);
    std::filesystem::remove_all(dir);
  }

  void enter(Mode m) {
    // value() throws if the public PEM fails to decode.
    testing::set_token_key(m == Mode::Public ? decoding_key_from_pem(minter.public_pem()).value() : nullptr);
    if (m == Mode::Local) {
      upstream::testing::set_upstream_client(nullptr);
      return;
    }
    upstream::UpstreamOptions o;
    // The lambda captures this, so later changes to clock reach the client.
    o.clock = [this] { return clock; };
    auto c = upstream::make_upstream_client("http://127.0.0.1:1", m == Mode::Fill, dir, ioc.get_executor(), o).value();
    // The session expires at clock + 100, long before its token's wall + 3600; that gap is what
    // SessionTenantFollowsItsExpiry exercises.
    c->session = upstream::Stored{minter.claims_token("sess-1", wall + 3600), clock + 100, "sess-1", "pc"};
    upstream::testing::set_upstream_client(c);
  }

  // The layer's answer: the admitted tenant's id, or "{status} {body}".
  std::string through(asio::awaitable<http::Response> (*layer)(http::Request&, const http::Handler&),
                      std::optional<std::string> authorization) {
    http::Request req("GET", "/api/plan");
    if (authorization) req.headers().add("Authorization", *authorization);
    // The inner handler answers with the tenant it sees, so an admitted request shows up as a
    // tenant id.
    http::Handler next = [](http::Request& r) -> asio::awaitable<http::Response> {
      auto t = extract_current_tenant(r);
      co_return http::Response::text(200, t ? t->id : "<none>");
    };
    std::optional<http::Response> out;
    // The coroutine captures req, next and out by reference; they outlive it because run() returns
    // only once the work is done.
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await layer(req, next)); }, asio::detached);
    // A previous run() leaves the context stopped. Without restart, run would return at once and
    // out would stay empty.
    ioc.restart();
    ioc.run();
    if (out->status == 200) return out->body;
    return std::to_string(out->status) + " " + out->body;
  }
};

constexpr const char* kCannot =
    R"(401 {"error":"A credential was sent and this server cannot verify it.","hint":"The local installation sends no Authorization header."})";
constexpr const char* kNotSignedIn = R"(403 {"error":"not entitled","needed":"a signed-in account"})";
constexpr const char* kNotOwn = R"(403 {"error":"not entitled","needed":"the operator's own installation"})";
constexpr const char* kNotTrading =
    R"(403 {"error":"not entitled","needed":"orders are placed, and trades kept, on the user's own machine, never on the company's servers"})";
constexpr const char* kBadSig = R"(401 {"error":"invalid or expired token","detail":"InvalidSignature"})";

TEST_F(TenantFixture, LayerMatrix) {
  test::TokenMinter stranger;
  const std::string good = "Bearer " + minter.claims_token("acme-1", wall + 600);
  const std::string bad = "Bearer " + stranger.claims_token("acme-1", wall + 600);
  struct Case {
    Mode mode;
    std::optional<std::string> auth;
    // An empty own or trading string means that layer is not checked for the row. Outside Public
    // mode, any parseable Authorization header gets kCannot. A value with non-visible-ASCII bytes
    // counts as no header. Public accepts a token with or without "Bearer " and surrounding
    // whitespace. Lowercase "bearer " reaches the decoder with its space and fails as base64. The
    // own-installation layer admits no row.
    std::string signed_in, own, trading;
  } cases[] = {
      {Mode::Client, std::nullopt, "sess-1", kNotOwn, "sess-1"},
      {Mode::Client, good, kCannot, kCannot, kCannot},
      {Mode::Client, "Bearer ", kCannot, kCannot, kCannot},
      {Mode::Client, "Bearer caf\xc3\xa9", "sess-1", kNotOwn, "sess-1"},  // not visible ASCII: no header
      {Mode::Fill, std::nullopt, "anonymous", kNotOwn, "anonymous"},
      {Mode::Fill, good, kCannot, kCannot, kCannot},
      {Mode::Local, std::nullopt, "anonymous", kNotOwn, "anonymous"},
      {Mode::Local, "x", kCannot, kCannot, kCannot},
      {Mode::Public, std::nullopt, kNotSignedIn, kNotOwn, kNotTrading},
      {Mode::Public, good, "acme-1", kNotOwn, kNotTrading},
      {Mode::Public, good.substr(7), "acme-1", kNotOwn, kNotTrading},
      {Mode::Public, "  " + good.substr(7) + "\t", "acme-1", kNotOwn, kNotTrading},
      {Mode::Public, bad, kBadSig, kBadSig, kBadSig},
      {Mode::Public, "bearer " + good.substr(7),
       R"(401 {"error":"invalid or expired token","detail":"Base64 error: Invalid byte 32, offset 6."})", "", ""},
      {Mode::Public, "Bearer ", R"(401 {"error":"invalid or expired token","detail":"InvalidToken"})", "", ""},
      {Mode::Public, "Bearer " + minter.claims_token("anonymous", wall + 600), kNotSignedIn, kNotOwn, kNotTrading},
      {Mode::Public, "Bearer " + minter.claims_token("local", wall + 600), "local", kNotOwn, kNotTrading},
  };
  int row = 0;
  for (const auto& c : cases) {
    enter(c.mode);
    ++row;
    EXPECT_EQ(through(&require_signed_in, c.auth), c.signed_in) << "row " << row;
    if (!c.own.empty()) {
      EXPECT_EQ(through(&require_own_installation, c.auth), c.own) << "row " << row;
    }
    if (!c.trading.empty()) {
      EXPECT_EQ(through(&require_local_trading, c.auth), c.trading) << "row " << row;
    }
  }
}

TEST_F(TenantFixture, SessionTenantFollowsItsExpiry) {
  enter(Mode::Client);
  http::Headers none;
  EXPECT_EQ(resolve_tenant(none).value().id, "sess-1");
  // One second past clock + 100, the session no longer counts and the tenant falls back to
  // anonymous.
  clock += 101;  // past the session's expires_at
  EXPECT_EQ(resolve_tenant(none).value().id, "anonymous");
}

TEST_F(TenantFixture, ExtractPrefersTheLayersTenant) {
  enter(Mode::Client);
  http::Request req("POST", "/api/orders");
  EXPECT_EQ(extract_current_tenant(req).value().id, "sess-1");
  // A tenant that a layer stored in the request's extensions wins over the session.
  req.extensions().insert(CurrentTenant{"from-layer"});
  EXPECT_EQ(extract_current_tenant(req).value().id, "from-layer");
  http::Request with_header("POST", "/api/orders");
  with_header.headers().add("Authorization", "Bearer x");
  // Even with a live session, a header that cannot be verified makes extraction fail.
  EXPECT_EQ(extract_current_tenant(with_header).error().kind, TenantRejection::Kind::CannotVerify);
}

TEST_F(TenantFixture, TenantStores) {
  // The local identity's file sits directly in dir, and its handle and store hold separate store
  // objects.
  auto [local_handle, local_store] = open_tenant_store(dir, local_identity());
  EXPECT_EQ(local_handle.path, dir / "positions.jsonl");
  EXPECT_EQ(local_store.tenant.id, "local");
  EXPECT_NE(local_handle.store.store, local_store.store) << "two store objects";

  // Other tenants get a relative path under their id, with one store object shared by handle and
  // store. Appending writes into dir/tenants/<id>.
  auto [handle, store] = open_tenant_store(dir, CurrentTenant{"abc-1"});
  EXPECT_EQ(handle.path, std::filesystem::path("abc-1/positions.jsonl"));
  EXPECT_TRUE(handle.path.is_relative());
  EXPECT_EQ(handle.store.store, store.store);
  ASSERT_TRUE(append_doc_line(store, StateKey::Positions{}, R"({"a":1})"));
  EXPECT_TRUE(std::filesystem::exists(dir / "tenants" / "abc-1" / "positions.jsonl"));
}

}  // namespace
}  // namespace qel::tenant
