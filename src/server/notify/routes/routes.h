#pragma once
// The notification routes: the alert feed the page polls, the night mode, the spent alerts, the
// channel status view, the routing settings and credentials, and the channel test and
// confirmation. They always serve the installation's own notification state, whatever tenant
// the request acts for.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/protector/protector.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/notify/channels/delivery.h"
#include "server/notify/documents.h"
#include "server/notify/feed.h"
#include "server/router/extract.h"
#include "server/router/router.h"

namespace qel::notify {

// The injectable pieces of the notification service beside the shared state: the services'
// addresses and limits, the vault's protector, the clock and the random source of the codes.
struct NotifyEnv {
  DeliverySettings delivery;
  std::shared_ptr<const platform::Protector> protector;
  std::function<std::int64_t()> now_ms;  // empty: the system clock (0 before 1970)
  // Fills the buffer from a cryptographically secure source; false when it failed. Empty:
  // getrandom.
  std::function<bool(void* buffer, std::size_t size)> random;
};

// What the handlers reach.
struct NotifyRouteState {
  std::shared_ptr<AlarmFeed> feed;
  std::shared_ptr<NightMode> night;
  std::shared_ptr<SpentAlertSet> spent;
  std::filesystem::path data_dir;
  std::filesystem::path work_dir;
  std::shared_ptr<const NotifyEnv> env;
};
using NotifyRoutesPtr = std::shared_ptr<const NotifyRouteState>;

// GET /api/notifications (the core group).
void add_feed_route(router::RouteGroup& g, NotifyRoutesPtr state);
// The nine routes of the notification settings (behind the signed-in layer).
void add_notify_settings_routes(router::RouteGroup& g, NotifyRoutesPtr state);

// The handlers.
http::Response get_notifications(const NotifyRouteState& s, const router::QueryMap& query);
http::Response night_setting(const NotifyRouteState& s);
http::Response post_notify_night(const NotifyRouteState& s, const Json& body);
http::Response spent_alerts(const NotifyRouteState& s);
http::Response notify_settings_route(const NotifyRouteState& s);
http::Response post_notify_channels(const NotifyRouteState& s, Settings settings);
http::Response post_notify_credentials(const NotifyRouteState& s, const Json& body);
boost::asio::awaitable<http::Response> post_notify_test(const NotifyRouteState& s, const Json& body);
boost::asio::awaitable<http::Response> post_notify_verify(const NotifyRouteState& s, const Json& body);
http::Response post_notify_verify_confirm(const NotifyRouteState& s, const Json& body);

// "since": an optional "+" and one or more digits, within 64 bits.
std::optional<std::uint64_t> parse_since(std::string_view text);

// A six-digit code from four random bytes at a time (x·1,000,000 in 64 bits, drawn again while
// the low word is 4,096,000,000 or more); none when the source fails.
std::optional<std::string> draw_code(const std::function<bool(void*, std::size_t)>& random);

}  // namespace qel::notify
