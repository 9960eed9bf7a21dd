/*
 * Builds the account status JSON and handles sign-out, then registers both with the refresh and
 * login handlers as the four account routes.
 */
#include "json/writer.h"
#include "server/upstream/account.h"

namespace qel::upstream {

http::Response account_status() {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  UpstreamClient* client = upstream_client();
  // Without an installed client the answer holds only mode "local" and signed_in false.
  if (!client) {
    w.field("mode", "local");
    w.field("signed_in", false);
    w.end_object();
    return http::Response::json(200, std::move(out));
  }
  // Session and pending sign-in are copied under their own locks, one after the other, and the
  // JSON is written from the copies with no lock held.
  auto session = read_session(*client);
  std::optional<PendingSignIn> pending;
  {
    std::shared_lock lk(client->pending_mu);
    pending = client->pending;
  }
  w.field("mode", client->is_fill ? "fill" : "client");
  w.field("upstream", client->base);
  w.field("signed_in", session.has_value());
  if (session) {
    w.field("tenant", session->tenant);
    w.field("device", session->device);
    w.field("expires_at", session->expires_at);
  } else {
    w.key("tenant"), w.null();
    w.key("device"), w.null();
    w.key("expires_at"), w.null();
  }
  w.key("pending");
  if (pending) {
    w.begin_object();
    w.field("user_code", pending->user_code);
    w.field("verification_uri", pending->verification_uri);
    w.field("expires_at", pending->expires_at);
    w.field("status", pending->status);
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
  return http::Response::json(200, std::move(out));
}

boost::asio::awaitable<http::Response> get_account(http::Request&) { co_return account_status(); }

boost::asio::awaitable<http::Response> logout(http::Request&) {
  if (UpstreamClient* client = upstream_client()) {
    std::lock_guard lk(client->save_mu);
    // save_mu is held across both steps so no other session change runs in between; clearing
    // pending also makes a poll task for that code stop acting.
    detail::save_session_locked(*client, std::nullopt);
    std::unique_lock plk(client->pending_mu);
    client->pending.reset();
  }
  // The answer is the same with or without a client.
  co_return http::Response::json(200, R"({"signed_in":false})");
}

router::RouteGroup account_routes() {
  router::RouteGroup g;
  g.get("/api/account", &get_account);
  g.post("/api/account/logout", &logout);
  g.post("/api/account/refresh", &post_account_refresh);
  g.post("/api/account/login", &post_account_login);
  return g;
}

}  // namespace qel::upstream
