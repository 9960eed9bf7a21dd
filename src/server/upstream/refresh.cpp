/*
 * Keeps the data server's session token fresh. refresh_token posts the stored token to
 * /token/refresh and saves the session that comes back, or signs out on a 401. token_refresh_task
 * calls it unforced once per refresh_period, and the account endpoint calls it forced before
 * reporting account_status. refresh_mu guards the time of the last attempt, and save_mu with
 * session_mu guards applying the reply.
 */
#include "server/log/log.h"
#include "server/upstream/account.h"

namespace qel::upstream {
namespace {

// Subtraction clamped to the int64 range. For example, 0 minus INT64_MIN gives INT64_MAX and
// INT64_MIN minus 1 gives INT64_MIN, so an extreme stored time cannot wrap a comparison the wrong
// way.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

boost::asio::awaitable<void> refresh_token(UpstreamClient& client, bool force) {
  auto session = read_session(client);
  if (!session) co_return;
  std::int64_t now = client.now();
  bool recent;
  {
    std::shared_lock lk(client.refresh_mu);
    recent = sat_sub(now, client.last_refresh_attempt) < kRecentAttemptSecs;
  }
  // An unforced call skips only when an attempt was recent and the token still has more than the
  // margin left. A call with no recent attempt, or one near expiry, goes on to refresh.
  if (!force && recent && sat_sub(session->expires_at, now) > kExpiryMarginSecs) co_return;
  {
    std::unique_lock lk(client.refresh_mu);
    // The attempt is stamped before sending, so a call that checks while this one is in flight
    // counts it as recent.
    client.last_refresh_attempt = client.now();
  }

  platform::HttpRequest request;
  request.method = "POST";
  request.url = client.base + "/token/refresh";
  request.headers = {{"Authorization", "Bearer " + session->token}};
  auto reply = co_await client.http->send(std::move(request));
  // A failure after the reply's head still tells its status; only the body is missing.
  if (!reply && reply.error().status == 0) {
    log::event(log::Level::Debug, kLogTarget, "token refresh unreachable; will retry", log::field("e", reply.error().text));
    co_return;
  }
  // A 2xx reply with a readable session becomes `next`. A 401 leaves `next` empty, so the save
  // below signs out. Any other status returns without touching the session.
  int status = reply ? reply->status : reply.error().status;
  std::optional<Stored> next;
  if (status >= 200 && status <= 299) {
    if (!reply) {
      log::event(log::Level::Warn, kLogTarget, "token refresh answered with something else",
                 log::field("e", reply.error().text));
      co_return;
    }
    auto decoded = decode_stored_session(*reply);
    if (!decoded) {
      log::event(log::Level::Warn, kLogTarget, "token refresh answered with something else", log::field("e", decoded.error()));
      co_return;
    }
    next = std::move(*decoded);
  } else if (status != 401) {
    log::event(log::Level::Warn, kLogTarget, "token refresh failed", log::field("status", status));
    co_return;
  }
  // Applied only while the session still holds the token that was sent: a reply that comes
  // after a sign-out, a new sign-in or a newer refresh is dropped.
  std::lock_guard lk(client.save_mu);
  {
    std::shared_lock slk(client.session_mu);
    if (!client.session || client.session->token != session->token) {
      log::event(log::Level::Debug, kLogTarget, "token refresh reply dropped; the session changed meanwhile",
                 log::field("status", status));
      co_return;
    }
  }
  if (next)
    log::event(log::Level::Info, kLogTarget, "token refreshed");
  else
    log::event(log::Level::Warn, kLogTarget, "the cloud refused the refresh; signed out");
  detail::save_session_locked(client, std::move(next));
}

boost::asio::awaitable<void> token_refresh_task() {
  UpstreamClient* raw = upstream_client();
  if (!raw) co_return;
  auto client = raw->shared_from_this();
  for (;;) {
    co_await refresh_token(*client, false);
    co_await client->sleep(client->refresh_period);
  }
}

boost::asio::awaitable<http::Response> post_account_refresh(http::Request&) {
  if (UpstreamClient* raw = upstream_client()) {
    auto client = raw->shared_from_this();
    co_await refresh_token(*client, true);
  }
  co_return account_status();
}

}  // namespace qel::upstream
