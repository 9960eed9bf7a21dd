#pragma once
// The eight notification channels with their credential fields, the eight alarm kinds, and the
// lookup of a credential value: a value entered in the page wins over the environment.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"

namespace qel::notify {

enum class FieldKind : std::uint8_t { Text, Secret, Email, Tel, Url };
// "text", "secret", "email", "tel", "url".
std::string_view field_kind_name(FieldKind kind);

struct ChannelField {
  std::string_view name;   // the environment variable, and the second half of the credential key
  std::string_view label;  // ends in "(optional)" for an optional field
  std::string_view hint;
  FieldKind kind = FieldKind::Text;
};
// The label ends with "(optional)".
bool field_optional(const ChannelField& field);

struct ChannelSpec {
  std::string_view id;
  std::string_view label;
  std::span<const ChannelField> fields;
  std::string_view note;
  bool local = false;
};

struct AlarmKind {
  std::string_view id;
  std::string_view label;
  std::string_view note;
};

// The public ntfy server, which the ntfy channel uses when no server of the operator's is set.
inline constexpr std::string_view kPublicNtfyServer = "https://ntfy.sh";

// The channels in catalogue order: desktop, sound, discord, telegram, ntfy, email, sms, call.
const std::array<ChannelSpec, 8>& channel_catalogue();
// The alarm kinds in table order.
const std::array<AlarmKind, 8>& alarm_kinds();

// The channel of exactly that id, or nullptr.
const ChannelSpec* channel_by_kind(std::string_view name);

// Credential key -> text, byte-wise order. A key is channel "." field name.
using CredentialMap = std::map<std::string, std::string>;
std::string credential_key(std::string_view channel, std::string_view field);

// What a lookup reads: a copy of the stored credentials and the environment map.
struct CredentialLookup {
  CredentialMap credentials;
  EnvMap env;
};

enum class CredentialSource : std::uint8_t { Panel, Env };

struct CredentialValue {
  std::string_view value;  // trimmed, never empty
  CredentialSource source = CredentialSource::Panel;
};

// The stored value (trimmed, when not blank), else the environment's, else none.
std::optional<CredentialValue> credential_value(const CredentialLookup& lookup, std::string_view channel,
                                                std::string_view field);
// The value, or "" when missing.
std::string_view credential_text(const CredentialLookup& lookup, std::string_view channel, std::string_view field);
std::string credential_string(const CredentialLookup& lookup, std::string_view channel, std::string_view field);
// Labels of the required fields without a value, in field order.
std::vector<std::string> missing_fields(const CredentialLookup& lookup, const ChannelSpec& channel);

}  // namespace qel::notify
