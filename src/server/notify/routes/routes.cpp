/*
 * Implements the notification HTTP handlers and registers them on route groups. Each handler reads
 * the shared route state and finds the Notifier through the feed's set-once cell, answering 503
 * when none is attached; the status view answers defaults instead. Bodies are read as any JSON
 * value with the last duplicate key kept, except the channel settings, which decode straight into
 * Settings. Confirmation codes are drawn here, sent through the channel and stored only once the
 * send succeeded.
 */
#include "server/notify/routes/routes.h"

#include <sys/random.h>

#include <cerrno>

#include "core/text.h"
#include "json/writer.h"
#include "core/wall_clock.h"
#include "server/log/log.h"
#include "server/notify/status.h"
#include "server/notify/vault/vault.h"
#include "server/own/answers.h"

namespace qel::notify {
namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

constexpr const char* kNoSender = "This server has no notification sender.";

// An injected clock wins; an empty one means the wall clock.
std::int64_t now_of(const NotifyRouteState& s) { return s.env->now_ms ? s.env->now_ms() : wall_clock_ms(); }

template <class F>
Response json_answer(F&& fill) {
  // Wraps whatever fill writes in one object and always answers 200; errors go through error_reply
  // instead.
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  fill(w);
  w.end_object();
  return Response::json(200, std::move(out));
}

// The text of a member, "" when missing or not a text; a body that is not an object reads as {}.
std::string text_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(std::string(key));
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON body read as any value; a key given twice keeps its last value.
awaitable<Expected<Json, Response>> any_json_body(Request& req) {
  auto bytes = co_await router::json_body_bytes(req);
  if (!bytes) co_return unexpected(std::move(bytes.error()));
  auto doc = read_json(*bytes, JsonReadOptions{.last_key_wins = true});
  if (!doc) co_return unexpected(router::json_rejection(doc.error()));
  co_return std::move(*doc);
}

std::string no_channel(std::string_view name) { return "This server has no channel called `" + std::string(name) + "`."; }

bool getrandom_fill(void* buffer, std::size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  // Loops because getrandom may fill fewer bytes than asked. An interrupted call is retried, while
  // any other error or a zero-byte read fails the draw.
  while (size > 0) {
    const ssize_t n = ::getrandom(p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> parse_since(std::string_view text) {
  // One leading plus is dropped. "+" alone leaves nothing and is refused, while leading zeros
  // pass, e.g. "007" reads as 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses the digit if v*10+d would pass UINT64_MAX. 18446744073709551615 is accepted, but the
    // same digits ending in 6 fail, because v = 1844674407370955161 exceeds (UINT64_MAX-6)/10 =
    // 1844674407370955160.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::string> draw_code(const std::function<bool(void*, std::size_t)>& random) {
  for (;;) {
    unsigned char b[4];
    // Each loop takes four fresh bytes, and a failing source ends the draw with none rather than
    // trying again.
    if (!(random ? random(b, 4) : getrandom_fill(b, 4))) return std::nullopt;
    // Assembles the four bytes low byte first into one 32-bit value.
    const std::uint32_t x = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    // Since x is below 2^32, the high word of x*1,000,000 is always below 1,000,000, so the code
    // has at most six digits. For example, x = 2^31 gives m = 500000*2^32, low word 0 and code
    // "500000".
    const std::uint64_t m = static_cast<std::uint64_t>(x) * 1'000'000u;
    if (static_cast<std::uint32_t>(m) >= 4'096'000'000u) continue;
    std::string code = std::to_string(m >> 32);
    // Pads with leading zeros, so x = 0 gives "000000".
    return std::string(6 - code.size(), '0') + code;
  }
}

Response get_notifications(const NotifyRouteState& s, const router::QueryMap& query) {
  std::optional<std::uint64_t> since;
  // A missing or malformed since leaves it empty, so the answer carries the latest id but no
  // alarms.
  if (auto it = query.find("since"); it != query.end()) since = parse_since(it->second);
  FeedView view = feed_view(*s.feed, since);
  return json_answer([&](JsonWriter& w) {
    w.field("latest", view.latest);
    w.field("notifications", view.alarms);
    w.key("sounds");
    w.begin_array();
    for (auto name : kAlarmSoundNames) w.value(name);
    w.end_array();
  });
}

Response night_setting(const NotifyRouteState& s) {
  return json_answer([&](JsonWriter& w) { w.field("night", s.night->night.load()); });
}

Response post_notify_night(const NotifyRouteState& s, const Json& body) {
  if (body.is_object()) {
    // A missing or non-boolean night member changes nothing, and the answer then reports the
    // current mode.
    if (auto it = body.find("night"); it != body.end() && it->is_boolean()) {
      const bool night = it->get<bool>();
      remember_night_mode(*s.night, night);
      log::info("level alarm switched", log::field("night", night));
    }
  }
  // Read back after the update, so the sounds answered match the mode held now.
  const bool night = s.night->night.load();
  const auto [up, down] = level_sounds(night);
  return json_answer([&](JsonWriter& w) {
    w.field("night", night);
    w.field("upside", up);
    w.field("downside", down);
  });
}

Response spent_alerts(const NotifyRouteState& s) {
  const auto ids = spent_alert_ids(*s.spent);
  return json_answer([&](JsonWriter& w) { w.field("ids", ids); });
}

Response notify_settings_route(const NotifyRouteState& s) {
  const EnvMap env = load_env_map(s.work_dir);
  const std::int64_t now = now_of(s);
  std::vector<ChannelStatus> channels;
  Settings settings;
  std::uint64_t dropped = 0;
  bool plain = true;
  // Without a Notifier the view still answers 200, with no channels, default settings, no drops
  // and plain protection.
  if (Notifier* n = attached_notifier(*s.feed)) {
    // Credentials are copied once and combined with the map loaded for the work directory, so
    // every channel status is judged against the same values.
    const CredentialLookup lookup{credentials_snapshot(*n), env};
    channels = channel_statuses(*n, lookup, now);
    settings = notify_settings_snapshot(*n);
    dropped = dropped_alarm_count(*n);
    plain = credentials_plain(*n);
  }
  return json_answer([&](JsonWriter& w) {
    w.field("channels", channels);
    w.field("settings", notify_status_view(settings));
    w.field("dropped", dropped);
    w.field("protection", plain ? "plain" : "dpapi");
    w.key("kinds");
    w.begin_array();
    for (const AlarmKind& k : alarm_kinds()) {
      w.begin_object();
      w.field("id", k.id);
      w.field("label", k.label);
      w.field("note", k.note);
      w.end_object();
    }
    w.end_array();
  });
}

Response post_notify_channels(const NotifyRouteState& s, Settings settings) {
  Notifier* n = attached_notifier(*s.feed);
  if (!n) return own::error_reply(503, kNoSender);
  // Installing prunes unknown channels. The snapshot is read back so that both the saved file and
  // the answer show what is held.
  install_notify_settings(*n, std::move(settings));
  const Settings now_held = notify_settings_snapshot(*n);
  // A failed save answers 500, while the new settings stay installed in memory.
  if (auto saved = notify_settings_save(open_local_tenant(s.data_dir), now_held); !saved) {
    return own::error_reply(500, saved.error());
  }
  return json_answer([&](JsonWriter& w) { w.field("settings", notify_status_view(now_held)); });
}

Response post_notify_credentials(const NotifyRouteState& s, const Json& body) {
  const std::string name = text_member(body, "channel");
  const ChannelSpec* spec = channel_by_kind(name);
  if (!spec) return own::error_reply(400, no_channel(name));
  Notifier* n = attached_notifier(*s.feed);
  if (!n) return own::error_reply(503, kNoSender);
  std::map<std::string, std::string> fields;
  if (body.is_object()) {
    if (auto values = body.find("values"); values != body.end() && values->is_object()) {
      for (const auto& [key, value] : values->items()) {
        // A field the channel does not declare rejects the whole request before anything is
        // stored.
        const bool known = std::any_of(spec->fields.begin(), spec->fields.end(),
                                       [&](const ChannelField& f) { return f.name == key; });
        if (!known) return own::error_reply(400, "`" + name + "` has no field `" + key + "`");
        // A non-string value becomes blank, which store_credential_fields treats as clearing that
        // field.
        fields[key] = value.is_string() ? value.get<std::string>() : std::string();
      }
    }
  }
  const CredentialMap map = store_credential_fields(*n, name, fields);
  // The vault save answers whether the map was written plainly, and that flag drives both the held
  // state and the protection reported. The settings are saved again because a credential change
  // may have withdrawn the channel's confirmation; the outcome of that second save does not change
  // the answer.
  auto saved = vault_save(open_local_tenant(s.data_dir), map, *s.env->protector);
  if (!saved) return own::error_reply(500, saved.error());
  // The flag follows every save, so the status view and this answer agree.
  set_credentials_plain(*n, *saved);
  (void)notify_settings_save(open_local_tenant(s.data_dir), notify_settings_snapshot(*n));
  return json_answer([&](JsonWriter& w) {
    w.field("ok", true);
    w.field("protection", *saved ? "plain" : "dpapi");
  });
}

awaitable<Response> post_notify_test(const NotifyRouteState& s, const Json& body) {
  const std::string name = text_member(body, "channel");
  if (!channel_by_kind(name)) co_return own::error_reply(400, no_channel(name));
  Notifier* n = attached_notifier(*s.feed);
  if (!n) co_return own::error_reply(503, kNoSender);
  // Checked up front so that a switched-off service gets a clear refusal.
  if (!notifications_enabled(*n)) {
    co_return own::error_reply(400, "Notifications are switched off. Turn them on before testing a channel.");
  }
  const std::int64_t now = now_of(s);
  // Built here and handed straight to the one channel, never pushed into the feed.
  const Alarm alarm{.id = 0, .at_ms = now, .kind = "test", .sound = std::string(kDirectAlarmSound),
                    .title = "Tessaly test alert", .body = "If you are reading this, this channel works.",
                    .popup = false, .play = false};
  const CredentialLookup lookup = fresh_lookup(*n, s.work_dir);
  const DeliveryResult result = co_await deliver_alarm(name, now, *n, lookup, alarm, s.env->delivery);
  auto it = result.find(name);
  // When the result has no entry for the channel, the answer treats it as a channel that delivers
  // locally and adds a note instead of an error.
  if (it == result.end()) {
    co_return json_answer([&](JsonWriter& w) {
      w.field("ok", true);
      w.field("channel", name);
      w.field("note", "This channel delivers on this computer. Trigger any alert to see it.");
    });
  }
  // A delivery error from the channel becomes a 502 that carries its text.
  if (!it->second) co_return own::error_reply(502, it->second.error());
  co_return json_answer([&](JsonWriter& w) {
    w.field("ok", true);
    w.field("channel", name);
  });
}

awaitable<Response> post_notify_verify(const NotifyRouteState& s, const Json& body) {
  const std::string name = text_member(body, "channel");
  const ChannelSpec* spec = channel_by_kind(name);
  if (!spec) co_return own::error_reply(400, no_channel(name));
  // A local channel has nowhere to send a code, so it is refused before any lookup.
  if (spec->local) {
    co_return own::error_reply(400, "This channel delivers on this computer, so there is nothing to confirm.");
  }
  Notifier* n = attached_notifier(*s.feed);
  if (!n) co_return own::error_reply(503, kNoSender);
  const CredentialLookup lookup = fresh_lookup(*n, s.work_dir);
  // Refuses while required fields are still absent, answering "still needs" followed by their
  // names.
  if (auto missing = missing_fields(lookup, *spec); !missing.empty()) {
    co_return own::error_reply(400, "still needs " + join_texts(missing));
  }
  const std::optional<std::string> code = draw_code(s.env->random);
  if (!code) {
    co_return own::error_reply(500, "No confirmation code could be drawn, because the system's random source failed.");
  }
  const std::int64_t now = now_of(s);
  const Alarm alarm{.id = 0, .at_ms = now, .kind = "test", .sound = std::string(kDirectAlarmSound),
                    .title = "Confirmation code " + *code,
                    .body = "Type " + *code + " into the Tessaly Terminal to switch on " + std::string(spec->label) + ".",
                    .popup = false, .play = false};
  // The code is stored only after the channel accepted the message, so a failed send leaves any
  // earlier waiting code in place.
  const DeliveryResult result = co_await deliver_alarm(name, now, *n, lookup, alarm, s.env->delivery);
  auto it = result.find(name);
  // Here a missing entry is read as notifications being off.
  if (it == result.end()) co_return own::error_reply(400, "Notifications are switched off. Turn them on first.");
  if (!it->second) co_return own::error_reply(502, it->second.error());
  store_pending_code(*n, name, *code, now);
  co_return json_answer([&](JsonWriter& w) {
    w.field("ok", true);
    w.field("channel", name);
    // 600 s matches the 600,000 ms code validity.
    w.field("expires_in_s", 600);
  });
}

Response post_notify_verify_confirm(const NotifyRouteState& s, const Json& body) {
  const std::string name = text_member(body, "channel");
  Notifier* n = attached_notifier(*s.feed);
  if (!n) return own::error_reply(503, kNoSender);
  // The channel name is not checked against the catalogue. An unknown name has no waiting code, so
  // confirm_code refuses it.
  if (auto confirmed = confirm_code(*n, name, text_member(body, "code"), now_of(s)); !confirmed) {
    return own::error_reply(400, confirmed.error());
  }
  // Persists the confirmation time that confirm_code put into the held settings.
  if (auto saved = notify_settings_save(open_local_tenant(s.data_dir), notify_settings_snapshot(*n)); !saved) {
    return own::error_reply(500, saved.error());
  }
  return json_answer([&](JsonWriter& w) {
    w.field("ok", true);
    w.field("channel", name);
  });
}

namespace {

// Lifts a response that is already computed into an awaitable, so synchronous handlers fit the
// route signature.
awaitable<Response> ready(Response r) { co_return r; }

using BodyRoute = std::function<awaitable<Response>(const NotifyRouteState&, const Json&)>;

awaitable<Response> with_any_body(NotifyRoutesPtr state, BodyRoute fn, Request& req) {
  auto body = co_await any_json_body(req);
  // A body that cannot be read or parsed is answered with the router's rejection, and fn is never
  // called.
  if (!body) co_return std::move(body.error());
  co_return co_await fn(*state, *body);
}

// A route whose body is read as any JSON value (a key given twice keeps its last value).
http::Handler any_body(NotifyRoutesPtr state, BodyRoute fn) {
  // Each handler holds its own copy of the state shared_ptr, which keeps the route state alive for
  // as long as the handler exists.
  return [state, fn](Request& req) { return with_any_body(state, fn, req); };
}

BodyRoute sync(Response (*f)(const NotifyRouteState&, const Json&)) {
  return [f](const NotifyRouteState& s, const Json& b) { return ready(f(s, b)); };
}

}  // namespace

void add_feed_route(router::RouteGroup& g, NotifyRoutesPtr state) {
  g.get("/api/notifications", router::query_handler([state](Request&, router::QueryMap q) {
          return ready(get_notifications(*state, q));
        }));
}

void add_notify_settings_routes(router::RouteGroup& g, NotifyRoutesPtr state) {
  g.get("/api/notify/night", [state](Request&) { return ready(night_setting(*state)); });
  g.post("/api/notify/night", any_body(state, sync(&post_notify_night)));
  g.get("/api/notify/spent", [state](Request&) { return ready(spent_alerts(*state)); });
  g.get("/api/notify/channels", [state](Request&) { return ready(notify_settings_route(*state)); });
  // The only body decoded straight into Settings, so the record's required members apply here
  // instead of any-JSON reading.
  g.post("/api/notify/channels", router::json_handler<Settings>([state](Request&, Settings body) {
           return ready(post_notify_channels(*state, std::move(body)));
         }));
  g.post("/api/notify/credentials", any_body(state, sync(&post_notify_credentials)));
  g.post("/api/notify/test", any_body(state, &post_notify_test));
  g.post("/api/notify/verify", any_body(state, &post_notify_verify));
  g.post("/api/notify/verify/confirm", any_body(state, sync(&post_notify_verify_confirm)));
}

}  // namespace qel::notify
