/*
 * Builds the notification side of start-up. notify_env_from resolves the four service base URLs
 * and the vault protector from the environment. wire_notifications loads the stored settings and
 * vault credentials into a new notifier and attaches it to the alarm feed. It dereferences
 * state.notify_env and its protector, so the environment must already be in AppState.
 * notify_routes_state packages the shared pieces for the HTTP handlers.
 */
#include "server/app/notify_startup.h"

#include "platform/http_client/url_override.h"
#include "core/wall_clock.h"
#include "server/log/log.h"
#include "server/notify/vault/vault.h"

namespace qel::app {

Expected<std::shared_ptr<const notify::NotifyEnv>, std::string> notify_env_from(const EnvPairs& environment) {
  auto env = std::make_shared<notify::NotifyEnv>();
  notify::ServiceEndpoints& e = env->delivery.send.endpoints;
  // Each target points into the heap-held env, so writing through it fills that env's endpoints.
  // An unset variable leaves the default endpoint in place. The first refused override ends the
  // loop with its error text.
  for (auto [variable, target] : {std::pair{"QEL_TWILIO_URL", &e.twilio}, std::pair{"QEL_RESEND_URL", &e.resend},
                                  std::pair{"QEL_TELEGRAM_URL", &e.telegram}, std::pair{"QEL_NTFY_URL", &e.ntfy}}) {
    auto url = platform::loopback_url_override(variable, environment);
    if (!url) return unexpected(std::move(url.error()));
    if (*url) *target = std::move(**url);
  }
  env->protector = std::make_shared<const platform::Protector>(platform::default_vault_key_path(environment));
  return std::shared_ptr<const notify::NotifyEnv>(std::move(env));
}

NotifyDelivery wire_notifications(const AppState& state) {
  auto made = notify::new_notifier();
  notify::install_notify_settings(*made.notifier, notify::notify_settings_load(open_local_tenant(state.data_dir)));
  // The environment's now_ms hook, when set, replaces the wall clock for the vault load.
  const std::int64_t now = state.notify_env->now_ms ? state.notify_env->now_ms() : wall_clock_ms();
  auto vault = notify::vault_load(open_local_tenant(state.data_dir), *state.notify_env->protector, now);
  notify::install_credentials(*made.notifier, std::move(vault.map), vault.plain);
  // A false result means the feed already had a notifier; start-up only logs it and goes on.
  if (!notify::attach_notifier(*state.alarm_feed, made.notifier)) {
    log::error("the notification dispatcher was attached twice — this is a wiring bug");
  }
  return NotifyDelivery{std::move(made.receiver), std::move(made.notifier)};
}

notify::NotifyRoutesPtr notify_routes_state(const AppState& state) {
  return std::make_shared<const notify::NotifyRouteState>(notify::NotifyRouteState{
      .feed = state.alarm_feed,
      .night = state.night_mode,
      .spent = state.spent_alert_set,
      .data_dir = state.data_dir,
      .work_dir = state.work_dir,
      .env = state.notify_env,
  });
}

}  // namespace qel::app
