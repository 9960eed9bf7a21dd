/*
 * Builds one HTTP POST per channel from the credential lookup and the alarm, then sends it and
 * turns the answer into a SendOutcome. Each compose_ function fills a Composed with URL, headers
 * and body. send_on_channel picks the composer by exact channel name and hands the result to send,
 * which moves the parts into the request and judges the reply by status. The escaping helpers
 * below turn alarm text into the forms that the composers place in bodies and headers.
 */
#include "server/notify/channels/senders.h"

#include <boost/asio/this_coro.hpp>

#include "core/base64.h"
#include "core/text.h"
#include "json/writer.h"
#include "platform/http_client/http_client.h"

namespace qel::notify {
namespace {

using boost::asio::awaitable;
using platform::HeaderList;

// One composed request and the sender's label.
struct Composed {
  // Names the service in failure texts; every composer sets it from a string literal, so it
  // outlives the request.
  std::string_view label;
  std::string url;
  HeaderList headers;
  std::string body;
};

// Builds the HTTP Basic credential: user and password joined by one colon, then base64-encoded;
// for example, user "AC1" and password "x" encode the text "AC1:x".
std::string basic_auth(std::string_view user, std::string_view password) {
  std::string pair;
  pair.reserve(user.size() + 1 + password.size());
  pair += user;
  pair += ':';
  pair += password;
  return "Basic " + encode_base64(pair);
}

Composed compose_discord(const CredentialLookup& l, const Alarm& a) {
  // The webhook credential is the whole target URL, so no endpoint base is used; title and body go
  // in one embed, with the alarm kind as its footer.
  Composed c{"Discord", credential_string(l, "discord", "QEL_NOTIFY_DISCORD_WEBHOOK"), {}, {}};
  JsonWriter w(c.body);
  w.begin_object();
  w.field("username", "Tessaly");
  w.key("embeds");
  w.begin_array();
  w.begin_object();
  w.field("title", a.title);
  w.field("description", a.body);
  w.key("footer");
  w.begin_object();
  w.field("text", a.kind);
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  c.headers.emplace_back("Content-Type", "application/json");
  return c;
}

Composed compose_telegram(const CredentialLookup& l, const Alarm& a, const ServiceEndpoints& e) {
  // The bot token sits inside the URL path, one reason failure texts must never echo the URL.
  Composed c{"Telegram", e.telegram + "/bot" + credential_string(l, "telegram", "QEL_NOTIFY_TELEGRAM_TOKEN") +
                             "/sendMessage",
             {}, {}};
  JsonWriter w(c.body);
  w.begin_object();
  w.field("chat_id", credential_text(l, "telegram", "QEL_NOTIFY_TELEGRAM_CHAT"));
  w.field("text", alarm_text(a));
  w.end_object();
  c.headers.emplace_back("Content-Type", "application/json");
  return c;
}

Composed compose_ntfy(const CredentialLookup& l, const Alarm& a, std::uint8_t priority, const ServiceEndpoints& e) {
  std::string base = credential_string(l, "ntfy", "QEL_NOTIFY_NTFY_SERVER");
  if (base.empty()) base = e.ntfy;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // ntfy takes the raw alarm body as the message and carries title, priority and tags as headers,
  // so no JSON is written.
  Composed c{"ntfy", base + "/" + credential_string(l, "ntfy", "QEL_NOTIFY_NTFY_TOPIC"), {}, a.body};
  c.headers.emplace_back("Title", a.title);
  c.headers.emplace_back("Priority", std::string(1, ntfy_priority_digit(priority)));
  c.headers.emplace_back("Tags", "rotating_light");
  return c;
}

Composed compose_email(const CredentialLookup& l, const Alarm& a, const ServiceEndpoints& e) {
  Composed c{"Resend", e.resend + "/emails", {}, {}};
  c.headers.emplace_back("Authorization", "Bearer " + credential_string(l, "email", "QEL_NOTIFY_RESEND_KEY"));
  c.headers.emplace_back("Content-Type", "application/json");
  JsonWriter w(c.body);
  w.begin_object();
  w.field("from", credential_text(l, "email", "QEL_NOTIFY_EMAIL_FROM"));
  // The recipient list comes from splitting the stored text: "a@x, ,b@x" gives the two addresses
  // a@x and b@x.
  w.field("to", email_recipients(credential_text(l, "email", "QEL_NOTIFY_EMAIL_TO")));
  w.field("subject", a.title);
  w.field("text", alarm_text(a));
  w.end_object();
  return c;
}

// Text message ("sms", Messages.json, Body) or voice call ("call", Calls.json, Twiml): the
// account fields are read under the channel's own name.
Composed compose_twilio(std::string_view channel, const CredentialLookup& l, const Alarm& a,
                        const ServiceEndpoints& e) {
  // The sms and call channels share this composer; the name chooses the API resource, the from and
  // to field names, and whether the text is spoken or sent as a message.
  const bool call = channel == "call";
  // The account id is read under the calling channel's own key, so sms and call may use different
  // accounts; it appears both in the URL path and as the Basic user name.
  const std::string sid = credential_string(l, channel, "QEL_NOTIFY_TWILIO_SID");
  Composed c{"Twilio", e.twilio + "/2010-04-01/Accounts/" + sid + (call ? "/Calls.json" : "/Messages.json"), {}, {}};
  c.headers.emplace_back("Authorization", basic_auth(sid, credential_text(l, channel, "QEL_NOTIFY_TWILIO_TOKEN")));
  c.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  const std::string_view from = credential_text(l, channel, call ? "QEL_NOTIFY_CALL_FROM" : "QEL_NOTIFY_SMS_FROM");
  const std::string_view to = credential_text(l, channel, call ? "QEL_NOTIFY_CALL_TO" : "QEL_NOTIFY_SMS_TO");
  const std::string text = alarm_text(a);
  if (call) {
    // The text is XML-escaped before it enters the voice markup, so a < or & in a title cannot
    // break the document; the message is said twice, with a one-second pause before each.
    const std::string said = xml_escape(text);
    const std::string twiml = "<Response><Pause length=\"1\"/><Say voice=\"alice\">" + said +
                              "</Say><Pause length=\"1\"/><Say voice=\"alice\">" + said + "</Say></Response>";
    // The markup travels as a form field, so it is form-encoded on top of its XML escaping.
    c.body = form_encode({{"From", from}, {"To", to}, {"Twiml", twiml}});
  } else {
    c.body = form_encode({{"From", from}, {"To", to}, {"Body", text}});
  }
  return c;
}

awaitable<SendOutcome> send(Composed c, const SendSettings& settings) {
  platform::HttpClientOptions options;
  options.time_limit = settings.time_limit;
  // The services refuse requests without a User-Agent (Resend answers 403).
  options.user_agent = std::string(platform::kWebUserAgent);
  // A new client per send carries nothing between sends, and a client that fails to build fails
  // only this send.
  auto client = platform::HttpClient::create(co_await boost::asio::this_coro::executor, options);
  if (!client) co_return unexpected("could not build an HTTP client: " + client.error());
  platform::HttpRequest req;
  req.method = "POST";
  req.url = std::move(c.url);
  req.headers = std::move(c.headers);
  req.body = std::move(c.body);
  auto reply = co_await (*client)->send(std::move(req));
  int status = 0;
  if (reply) {
    status = reply->status;
  } else if (reply.error().status >= 200 && reply.error().status <= 299) {
    status = reply.error().status;  // the answer's head said success; its body is never read
  } else {
    // A transport failure without a success status reports the service label and the client's own
    // error text.
    co_return unexpected(std::string(c.label) + " could not be reached: " + reply.error().text);
  }
  // Any 2xx status is success; a 429, for example, becomes "Discord answered HTTP 429".
  if (status >= 200 && status <= 299) co_return SendOutcome();
  co_return unexpected(std::string(c.label) + " answered HTTP " + std::to_string(status));
}

}  // namespace

awaitable<SendOutcome> send_on_channel(std::string_view channel, const CredentialLookup& lookup, const Alarm& alarm,
                                       std::uint8_t ntfy_priority, const SendSettings& settings) {
  const ServiceEndpoints& e = settings.endpoints;
  // Names are matched exactly, so "desktop" and "sound" fall through to the failure at the end, as
  // they have no sender.
  if (channel == "discord") co_return co_await send(compose_discord(lookup, alarm), settings);
  if (channel == "telegram") co_return co_await send(compose_telegram(lookup, alarm, e), settings);
  if (channel == "ntfy") co_return co_await send(compose_ntfy(lookup, alarm, ntfy_priority, e), settings);
  if (channel == "email") co_return co_await send(compose_email(lookup, alarm, e), settings);
  if (channel == "sms" || channel == "call") co_return co_await send(compose_twilio(channel, lookup, alarm, e), settings);
  co_return unexpected("no sender for channel `" + std::string(channel) + "`");
}

// Works one byte at a time: "A&B <1>" becomes "A&amp;B &lt;1&gt;", while multi-byte UTF-8 passes
// through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

namespace {

void form_escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Reading each byte as unsigned char keeps bytes above 127 non-negative, so the shift and mask
  // index the hex table correctly: 'é' in UTF-8 (0xC3 0xA9) becomes "%C3%A9".
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '.' || ch == '_' || ch == '*') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
}

}  // namespace

// Pairs join with '&' and no leading separator: {"From","+1 555"} and {"To","a&b"} give
// "From=%2B1+555&To=a%26b".
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    form_escape(out, name);
    out += '=';
    form_escape(out, value);
  }
  return out;
}

// Out-of-range values are clamped rather than refused: 0 gives '1', 3 gives '3', 9 gives '5'.
char ntfy_priority_digit(std::uint8_t priority) {
  if (priority < 1) return '1';
  if (priority > 5) return '5';
  return static_cast<char>('0' + priority);
}

// On the last piece find returns npos, and npos minus start still exceeds what remains, so substr
// takes the rest. "a@x, ,b@x," gives a@x and b@x; an empty text gives no recipients.
std::vector<std::string> email_recipients(std::string_view to) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = to.find(',', start);
    const std::string_view piece = trim_white_space(to.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace qel::notify
