#pragma once
// What the page shows of every channel: where each credential field's value comes from, what
// is missing, whether the channel is confirmed or waits for a code, and its delivery counts.
// Values themselves are never part of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/notify/notifier.h"

namespace qel {
class JsonWriter;
}

namespace qel::notify {

struct FieldStatus {
  std::string_view name;
  std::string_view label;
  std::string_view hint;
  FieldKind kind = FieldKind::Text;
  bool optional = false;
  bool set = false;
  std::optional<CredentialSource> source;  // none: missing
};

struct ChannelStatus {
  std::string_view id;
  std::string_view label;
  std::string_view note;
  bool local = false;
  bool configured = false;
  std::vector<std::string> missing;
  std::vector<FieldStatus> fields;
  bool verified = false;
  bool awaiting_code = false;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::optional<std::int64_t> last_ok_ms;
  std::optional<std::int64_t> last_error_ms;
  std::optional<std::string> last_error;
};

// The eight channels in catalogue order. Holds the results lock for the whole walk and takes
// the settings and codes locks inside it.
std::vector<ChannelStatus> channel_statuses(Notifier& notifier, const CredentialLookup& lookup, std::int64_t now_ms);

void write_json(JsonWriter& w, const FieldStatus& f);
void write_json(JsonWriter& w, const ChannelStatus& c);

}  // namespace qel::notify
