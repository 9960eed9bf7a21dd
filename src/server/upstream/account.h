#pragma once
// The account side of the data-server client: the token refresh (background task and forced
// route), the account status and sign-out, and the device-code sign-in with its poll task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "json/reader.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "server/router/router.h"
#include "server/upstream/client.h"

namespace qel::upstream {

inline constexpr std::int64_t kRecentAttemptSecs = 900;
inline constexpr std::int64_t kExpiryMarginSecs = 7200;

// Background refresh: ends at once without a client, else one pass every refresh period.
// Start-up spawns it detached right after installing the client.
boost::asio::awaitable<void> token_refresh_task();
// One refresh pass; every outcome is logged, none returned.
boost::asio::awaitable<void> refresh_token(UpstreamClient& client, bool force);

// The account status answer (200, JSON).
http::Response account_status();

// Route handlers.
boost::asio::awaitable<http::Response> get_account(http::Request& req);
boost::asio::awaitable<http::Response> logout(http::Request& req);
boost::asio::awaitable<http::Response> post_account_refresh(http::Request& req);
boost::asio::awaitable<http::Response> post_account_login(http::Request& req);

// The four account routes, mounted without any tenant layer.
router::RouteGroup account_routes();

// Starts a device-code sign-in with the optional JSON body of the login route.
boost::asio::awaitable<http::Response> sign_in(std::optional<Json> body);

// Polls the token endpoint for one device code until it expires, is refused with 410, or a
// session is saved; also ends once its code is no longer the pending sign-in.
boost::asio::awaitable<void> device_token_poll_task(std::shared_ptr<UpstreamClient> client, std::string device_code,
                                                    std::uint64_t pause_secs, std::int64_t expires_at);

// Replaces the status text of the pending sign-in (nothing when none is pending). With a device
// code, only when that code is the pending one.
void set_sign_in_status(UpstreamClient& client, std::string_view text,
                        std::optional<std::string_view> device_code = std::nullopt);

}  // namespace qel::upstream
