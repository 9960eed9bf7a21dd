#pragma once
// The six channel senders: one HTTP request each over Discord, Telegram, ntfy, e-mail (Resend),
// text message and phone call (Twilio), judged by its status alone. Every send builds a client
// of its own. Failure texts carry the client's own description (curl's error, at most a host;
// "invalid URL: ..."; "invalid header value for Title"), never a URL path, query, user info,
// header or body value: the texts are shown to every signed-in tenant and logged.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "server/notify/alarm.h"
#include "server/notify/catalogue.h"

namespace qel::notify {

// The base URLs of the fixed services (the Discord webhook and an ntfy server of the operator's
// are credentials and carry their own).
struct ServiceEndpoints {
  std::string twilio = "https://api.twilio.com";
  std::string resend = "https://api.resend.com";
  std::string telegram = "https://api.telegram.org";
  std::string ntfy = std::string(kPublicNtfyServer);  // the public ntfy server
};

struct SendSettings {
  ServiceEndpoints endpoints;
  std::chrono::milliseconds time_limit{10'000};
};

// Success, or the failure's text for the operator.
using SendOutcome = Expected<void, std::string>;

// Dispatches on the exact channel name; any other name fails with "no sender for channel `{}`"
// and sends nothing.
boost::asio::awaitable<SendOutcome> send_on_channel(std::string_view channel, const CredentialLookup& lookup,
                                                    const Alarm& alarm, std::uint8_t ntfy_priority,
                                                    const SendSettings& settings);

// " & ' < > as entities; everything else unchanged.
std::string xml_escape(std::string_view text);

// name=value pairs joined by "&", each side percent-encoded (space as "+").
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The ntfy priority as the header digit: clamped to 1..5.
char ntfy_priority_digit(std::uint8_t priority);
// The recipients of QEL_NOTIFY_EMAIL_TO: split at commas, trimmed, empties dropped.
std::vector<std::string> email_recipients(std::string_view to);

}  // namespace qel::notify
