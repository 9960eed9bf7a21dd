#pragma once
// The start-up steps of the notifications: the services' addresses (loopback overrides for
// tests), the Notifier with its stored routing settings and vault credentials attached to the
// alert feed, and the receiving end of its alarm queue for the delivery task.
#include <memory>

#include "core/env.h"
#include "core/expected.h"
#include "server/app/app_state.h"
#include "server/notify/routes/routes.h"

namespace qel::app {

// The notification environment of a process: the services' base URLs with the loopback
// overrides QEL_TWILIO_URL, QEL_RESEND_URL, QEL_TELEGRAM_URL and QEL_NTFY_URL applied, and the
// vault's protector over the user's key. An override that names another computer is the
// error text (the caller logs it and exits 2).
Expected<std::shared_ptr<const notify::NotifyEnv>, std::string> notify_env_from(const EnvPairs& environment);

// What the delivery task needs from the wiring.
struct NotifyDelivery {
  std::shared_ptr<notify::AlarmReceiver> receiver;
  std::shared_ptr<notify::Notifier> notifier;
};

// new_notifier, the stored settings and vault credentials installed, attached to the feed
// (logging ERROR when one was attached already). Cannot stop start-up.
NotifyDelivery wire_notifications(const AppState& state);

// The route state of the notification handlers.
notify::NotifyRoutesPtr notify_routes_state(const AppState& state);

}  // namespace qel::app
