/*
 * Holds the fixed tables of notification channels, their credential fields and the alarm kinds,
 * and looks up the credential values for a channel. A value is sought first among the credentials
 * saved per channel under "channel.FIELD", then in the environment under the field name alone.
 * Only a value that is non-empty after trimming counts. missing_fields applies that lookup to a
 * channel's required fields to tell which are still unset.
 */
#include "server/notify/catalogue.h"

#include "core/text.h"

namespace qel::notify {
namespace {

using K = FieldKind;

// Each field gives its environment variable, a label, a hint and a kind, which field_kind_name
// turns into a name.
constexpr ChannelField kDiscordFields[] = {
    {"QEL_NOTIFY_DISCORD_WEBHOOK", "Webhook URL",
     "Channel settings, Integrations, Webhooks, Copy Webhook URL. The URL is the credential.", K::Secret},
};
constexpr ChannelField kTelegramFields[] = {
    {"QEL_NOTIFY_TELEGRAM_TOKEN", "Bot token", "Message @BotFather, /newbot, and copy the token it gives you.",
     K::Secret},
    {"QEL_NOTIFY_TELEGRAM_CHAT", "Chat id",
     "Message your new bot once, then ask @userinfobot for your id. Not your username.", K::Text},
};
constexpr ChannelField kNtfyFields[] = {
    {"QEL_NOTIFY_NTFY_TOPIC", "Topic",
     "Any hard-to-guess name. Subscribe to it in the ntfy app. The topic IS the address, so treat it as a secret.",
     K::Secret},
    {"QEL_NOTIFY_NTFY_SERVER", "Server (optional)", "Leave blank for ntfy.sh, or point at your own instance.",
     K::Url},
};
constexpr ChannelField kEmailFields[] = {
    {"QEL_NOTIFY_RESEND_KEY", "Resend API key", "resend.com, API Keys, Create. The key starts with re_.",
     K::Secret},
    {"QEL_NOTIFY_EMAIL_FROM", "From address", "Must be on a domain you have verified with Resend.", K::Email},
    {"QEL_NOTIFY_EMAIL_TO", "To address", "Where alarms go. Several, separated by commas, is fine.", K::Email},
};
// The sms and call channels share the two account variables, so one environment setting serves
// both. Their saved credentials are keyed apart, for example "sms.QEL_NOTIFY_TWILIO_SID" and
// "call.QEL_NOTIFY_TWILIO_SID".
constexpr ChannelField kSmsFields[] = {
    {"QEL_NOTIFY_TWILIO_SID", "Account SID", "Twilio console, Account Info. The SID starts with AC.", K::Secret},
    {"QEL_NOTIFY_TWILIO_TOKEN", "Auth token", "Twilio console, Account Info.", K::Secret},
    {"QEL_NOTIFY_SMS_FROM", "From number", "A Twilio number you own, in +15551234567 form.", K::Tel},
    {"QEL_NOTIFY_SMS_TO", "Your number", "Where the text goes, in +15551234567 form.", K::Tel},
};
constexpr ChannelField kCallFields[] = {
    {"QEL_NOTIFY_TWILIO_SID", "Account SID", "The same Twilio account as the text message channel.", K::Secret},
    {"QEL_NOTIFY_TWILIO_TOKEN", "Auth token", "Twilio console, Account Info.", K::Secret},
    {"QEL_NOTIFY_CALL_FROM", "From number", "A Twilio number you own, in +15551234567 form.", K::Tel},
    {"QEL_NOTIFY_CALL_TO", "Your number", "The phone that rings, in +15551234567 form.", K::Tel},
};

// Eight channels by id. Desktop and sound have no fields, so missing_fields always finds them
// complete, and they are the only entries whose last member is true.
constexpr std::array<ChannelSpec, 8> kCatalogue = {{
    {"desktop", "Desktop popup", {}, "A window on this machine. Needs nothing and costs nothing.", true},
    {"sound", "Desktop sound", {}, "Plays the alarm's own sound file from sounds/.", true},
    {"discord", "Discord", kDiscordFields,
     "A channel webhook. Free. The same kind of URL the mail worker already posts to.", false},
    {"telegram", "Telegram", kTelegramFields, "A bot from @BotFather and the chat id to send to. Free.", false},
    {"ntfy", "Phone push (ntfy)", kNtfyFields,
     "Free phone push. At priority 5 it bypasses Do Not Disturb and rings an alarm tone. Set "
     "QEL_NOTIFY_NTFY_SERVER to point at your own instance instead of ntfy.sh.",
     false},
    {"email", "Email", kEmailFields,
     "Resend. Free tier is 3,000 a month and 100 a day [verified 2026-09-20]. The from address must be on a "
     "domain verified with them.",
     false},
    {"sms", "Text message", kSmsFields,
     "Twilio. PAID, and the dearest of these: about $0.008 a message plus carrier surcharge, and US business "
     "texting also needs A2P 10DLC registration at $10-15 a month [verified 2026-09-20].",
     false},
    {"call", "Phone call", kCallFields,
     "Twilio, which reads the alarm aloud. PAID but cheap: a $1.15/month number and about $0.013 a minute, with "
     "no A2P fee [verified 2026-09-20].",
     false},
}};

// Eight kinds, each an id, a label and a description.
constexpr std::array<AlarmKind, 8> kAlarmKinds = {{
    {"level-hit", "Alert level crossed", "A level you drew on the chart was traded through."},
    {"feed-health", "Price feed blind or recovered",
     "The watcher can no longer see price, or can again. Route this one everywhere: while it is blind, no other "
     "alarm here can fire."},
    {"order-filled", "Position opened or order filled", "From the position journal."},
    {"take-profit", "Take profit hit", "Size came off at a level on the chart."},
    {"partial-stop", "Partial stop", "A stop took size off and left the position open."},
    {"stopped-out", "Stopped out", "A stop closed the position."},
    {"auto-risk", "Automatic stop moved",
     "One of the trading panel's four systems moved the stop on the venue, or was refused. This alert is raised "
     "when the proposal changes and stays quiet on every other pass."},
    {"test", "Channel test", "Only ever raised by the Test button beside a channel."},
}};

}  // namespace

std::string_view field_kind_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "text";
    case FieldKind::Secret: return "secret";
    case FieldKind::Email: return "email";
    case FieldKind::Tel: return "tel";
    case FieldKind::Url: return "url";
  }
  // Reached only for a value outside the named kinds.
  return "text";
}

// Optionality is read from the label, so only a label ending in "(optional)" makes a field
// optional; here that is the ntfy server's. Renaming such a label makes the field required.
bool field_optional(const ChannelField& field) { return field.label.ends_with("(optional)"); }

const std::array<ChannelSpec, 8>& channel_catalogue() { return kCatalogue; }
const std::array<AlarmKind, 8>& alarm_kinds() { return kAlarmKinds; }

// A linear scan over the eight entries; an unknown id gives nullptr.
const ChannelSpec* channel_by_kind(std::string_view name) {
  for (const ChannelSpec& c : kCatalogue) {
    if (c.id == name) return &c;
  }
  return nullptr;
}

// Example: ("telegram", "QEL_NOTIFY_TELEGRAM_CHAT") gives "telegram.QEL_NOTIFY_TELEGRAM_CHAT".
std::string credential_key(std::string_view channel, std::string_view field) {
  std::string key;
  key.reserve(channel.size() + 1 + field.size());
  key += channel;
  key += '.';
  key += field;
  return key;
}

std::optional<CredentialValue> credential_value(const CredentialLookup& lookup, std::string_view channel,
                                                std::string_view field) {
  if (auto it = lookup.credentials.find(credential_key(channel, field)); it != lookup.credentials.end()) {
    const std::string_view v = trim_white_space(it->second);
    // A saved value that is blank after trimming does not hide the environment's value. The result
    // records which source supplied the value.
    if (!v.empty()) return CredentialValue{v, CredentialSource::Panel};
  }
  // The environment is keyed by the field name alone, without the channel, so channels that share
  // a field read the same variable.
  if (auto it = lookup.env.find(std::string(field)); it != lookup.env.end()) {
    const std::string_view v = trim_white_space(it->second);
    if (!v.empty()) return CredentialValue{v, CredentialSource::Env};
  }
  return std::nullopt;
}

// An absent value reads as an empty view.
std::string_view credential_text(const CredentialLookup& lookup, std::string_view channel, std::string_view field) {
  auto v = credential_value(lookup, channel, field);
  return v ? v->value : std::string_view();
}

std::string credential_string(const CredentialLookup& lookup, std::string_view channel, std::string_view field) {
  return std::string(credential_text(lookup, channel, field));
}

std::vector<std::string> missing_fields(const CredentialLookup& lookup, const ChannelSpec& channel) {
  std::vector<std::string> out;
  for (const ChannelField& f : channel.fields) {
    // Optional fields are never reported. Labels are returned rather than variable names; for
    // example, "Chat id" is returned when only the Telegram token is set.
    if (field_optional(f)) continue;
    if (!credential_value(lookup, channel.id, f.name)) out.emplace_back(f.label);
  }
  return out;
}

}  // namespace qel::notify
