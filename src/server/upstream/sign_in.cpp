/*
 * Signs this machine in to the data server by the device-code flow. sign_in asks /device/code for
 * a code, stores it as the client's one pending sign-in, returns the user code and verification
 * address to the page, and spawns device_token_poll_task. That task polls /device/token until the
 * code is approved, expires or is refused. The pending record, guarded by pending_mu, links the
 * two: the task writes its progress into the record's status and stops once the record no longer
 * holds its device code. A newer sign-in or a sign-out therefore ends an older poll.
 */
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/text.h"
#include "json/decode.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "server/router/extract.h"
#include "server/upstream/account.h"
#include "server/upstream/forward.h"

namespace qel::upstream {
namespace {

// Every field is required, so a reply missing any of them fails to decode. expires_in is added to
// now() for the deadline, and interval is the pause between polls in seconds.
struct CodeReply {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;
  std::uint64_t interval = 0;
};

constexpr auto json_record(JsonType<CodeReply>) {
  return json_record_spec("CodeReply", json_required("device_code", &CodeReply::device_code),
                          json_required("user_code", &CodeReply::user_code),
                          json_required("verification_uri", &CodeReply::verification_uri),
                          json_required("expires_in", &CodeReply::expires_in),
                          json_required("interval", &CodeReply::interval));
}

constexpr std::string_view kWaiting = "Waiting for approval on the website.";
constexpr std::string_view kExpired = "The code expired. Start again.";

std::string error_json(std::string_view message) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("error", message);
  w.end_object();
  return out;
}

// Uses the page's "device_name" when it is a string. Otherwise it takes COMPUTERNAME or HOSTNAME
// from the environment, if valid UTF-8, and otherwise "this PC".
std::string device_name(const std::optional<Json>& body) {
  if (body && body->is_object()) {
    auto it = body->find("device_name");
    if (it != body->end() && it->is_string()) return it->get<std::string>();
  }
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(var);
    if (v && is_utf8(v)) return v;
  }
  return "this PC";
}

// Clamped addition: a huge expires_in pins the deadline at INT64_MAX instead of wrapping to a
// negative time that would expire the code at once.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

bool code_is_pending(const UpstreamClient& c, std::string_view code) {
  std::shared_lock lk(c.pending_mu);
  return c.pending && c.pending->device_code == code;
}

}  // namespace

// With a device code, the status changes only while that code is still the pending one, so a stale
// poll cannot overwrite a newer sign-in's status. With no pending sign-in nothing changes.
void set_sign_in_status(UpstreamClient& client, std::string_view text, std::optional<std::string_view> device_code) {
  std::unique_lock lk(client.pending_mu);
  if (!client.pending) return;
  if (device_code && client.pending->device_code != *device_code) return;
  client.pending->status = std::string(text);
}

boost::asio::awaitable<http::Response> post_account_login(http::Request& req) {
  std::optional<Json> body;
  // The body is read only when a Content-Type is sent. Without one the device name falls back to
  // the machine's. A body that is sent but is not JSON is rejected.
  if (req.headers().get("Content-Type")) {
    auto bytes = co_await router::json_body_bytes(req);
    if (!bytes) co_return std::move(bytes.error());
    auto value = read_json(*bytes);
    if (!value) co_return router::json_rejection(value.error());
    body = std::move(*value);
  }
  co_return co_await sign_in(std::move(body));
}

boost::asio::awaitable<http::Response> sign_in(std::optional<Json> body) {
  UpstreamClient* raw = upstream_client();
  if (!raw)
    co_return http::Response::json(409, error_json("This is the local installation, so there is nothing to sign in to."));
  auto client = raw->shared_from_this();

  std::string request_body;
  {
    JsonWriter w(request_body);
    w.begin_object();
    w.field("device_name", device_name(body));
    w.end_object();
  }
  platform::HttpRequest request;
  request.method = "POST";
  request.url = client->base + "/device/code";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(request_body);
  auto reply = co_await client->http->send(std::move(request));
  // A failure after the reply's head is a status that came with an unreadable body.
  const int code_status = reply ? reply->status : reply.error().status;
  // A status of 0 means no reply head arrived at all.
  if (code_status == 0) co_return upstream_unavailable_reply(reply.error().text);
  if (code_status < 200 || code_status > 299)
    co_return upstream_unavailable_reply("device code refused: " + status_text(code_status));
  if (!reply) co_return upstream_unavailable_reply("bad device-code reply: " + reply.error().text);
  auto code = decode_json<CodeReply>(reply->body);
  if (!code) co_return upstream_unavailable_reply("bad device-code reply: " + code.error().detail());

  // Storing the new record replaces any pending sign-in, which makes the older poll task stop at
  // its next check.
  std::int64_t expires_at = sat_add(client->now(), code->expires_in);
  {
    std::unique_lock lk(client->pending_mu);
    client->pending = PendingSignIn{code->user_code, code->verification_uri, expires_at, std::string(kWaiting),
                                    code->device_code};
  }
  // Polls stay at least 2 seconds apart even when the server asks for less or for 0.
  std::uint64_t pause = std::max<std::uint64_t>(code->interval, 2);
  boost::asio::co_spawn(client->executor, device_token_poll_task(client, code->device_code, pause, expires_at),
                        boost::asio::detached);

  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("user_code", code->user_code);
  w.field("verification_uri", code->verification_uri);
  w.field("expires_in", code->expires_in);
  w.end_object();
  co_return http::Response::json(200, std::move(out));
}

boost::asio::awaitable<void> device_token_poll_task(std::shared_ptr<UpstreamClient> client, std::string device_code,
                                                    std::uint64_t pause_secs, std::int64_t expires_at) {
  // A pause beyond any code's life is as good as forever; keeps the timer arithmetic in range.
  auto pause = std::chrono::seconds(std::min<std::uint64_t>(pause_secs, std::uint64_t{1} << 32));
  std::string token_body;
  {
    JsonWriter w(token_body);
    w.begin_object();
    w.field("device_code", device_code);
    w.end_object();
  }
  for (;;) {
    // A sign-in that was replaced, completed elsewhere or signed out ends its task here.
    if (!code_is_pending(*client, device_code)) co_return;
    if (client->now() >= expires_at) {
      set_sign_in_status(*client, kExpired, device_code);
      co_return;
    }
    co_await client->sleep(pause);
    if (!code_is_pending(*client, device_code)) co_return;

    platform::HttpRequest request;
    request.method = "POST";
    request.url = client->base + "/device/token";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = token_body;
    auto reply = co_await client->http->send(std::move(request));
    const int status = reply ? reply->status : reply.error().status;
    // An unreachable server is shown in the status, and polling goes on until the code expires.
    if (status == 0) {
      set_sign_in_status(*client, "The cloud could not be reached (" + reply.error().text + ").", device_code);
      continue;
    }
    if (status >= 200 && status <= 299) {
      if (!reply) {
        set_sign_in_status(*client, "The cloud's reply could not be read (" + reply.error().text + ").", device_code);
        continue;
      }
      auto stored = decode_stored_session(*reply);
      if (!stored) {
        set_sign_in_status(*client, "The cloud's reply could not be read (" + stored.error() + ").", device_code);
        continue;
      }
      // save_mu is held and the code rechecked so that a sign-out or new sign-in during the
      // request is not overwritten by saving this session.
      std::lock_guard lk(client->save_mu);
      if (!code_is_pending(*client, device_code)) co_return;
      log::event(log::Level::Info, kLogTarget, "signed in", log::field("tenant", stored->tenant));
      detail::save_session_locked(*client, std::move(*stored));
      // A sign-in started while the session was being saved is another one: it stays pending.
      std::unique_lock plk(client->pending_mu);
      if (client->pending && client->pending->device_code == device_code) client->pending.reset();
      co_return;
    }
    // 400 counts as not approved yet and polling continues. 410 means the code is gone. Any other
    // status is shown and polling continues.
    if (status == 400) continue;
    if (status == 410) {
      set_sign_in_status(*client, kExpired, device_code);
      co_return;
    }
    set_sign_in_status(*client, "The cloud answered with " + status_text(status) + ".", device_code);
  }
}

}  // namespace qel::upstream
