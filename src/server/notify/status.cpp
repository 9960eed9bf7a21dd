/*
 * Builds the page's per-channel status list and writes it as JSON. channel_statuses walks the
 * channel catalogue once and fills one ChannelStatus per channel from several sources: credential
 * presence and source from the lookup, confirmation from a settings snapshot, the code wait from
 * the notifier, and delivery counts from the shared results map, which stays locked for the whole
 * walk. The two write_json overloads then turn each ChannelStatus and its FieldStatus list into
 * objects. Only whether a field is set and where its value comes from is recorded, never the
 * value.
 */
#include "server/notify/status.h"

#include "json/writer.h"

namespace qel::notify {

std::vector<ChannelStatus> channel_statuses(Notifier& notifier, const CredentialLookup& lookup, std::int64_t now_ms) {
  auto results = notifier.results.lock();
  // When the results lock reports broken, the channels are still listed in full, but their
  // delivery counts stay at zero with no last times or error.
  const bool have_results = !results.broken();
  const Settings snapshot = notify_settings_snapshot(notifier);
  std::vector<ChannelStatus> out;
  for (const ChannelSpec& spec : channel_catalogue()) {
    ChannelStatus s;
    s.id = spec.id;
    s.label = spec.label;
    s.note = spec.note;
    s.local = spec.local;
    for (const ChannelField& f : spec.fields) {
      auto v = credential_value(lookup, spec.id, f.name);
      s.fields.push_back(FieldStatus{f.name, f.label, f.hint, f.kind, field_optional(f), v.has_value(),
                                     v ? std::optional<CredentialSource>(v->source) : std::nullopt});
    }
    s.missing = missing_fields(lookup, spec);
    s.configured = s.missing.empty();
    // A local channel counts as confirmed without any entry in verified. Every other channel needs
    // its id as a key there.
    s.verified = spec.local || snapshot.verified.contains(std::string(spec.id));
    s.awaiting_code = code_awaiting(notifier, spec.id, now_ms);
    if (have_results) {
      // A channel with no entry in the results map keeps the zero counts and empty times it was
      // built with.
      if (auto it = results->find(std::string(spec.id)); it != results->end()) {
        s.sent = it->second.sent;
        s.failed = it->second.failed;
        s.last_ok_ms = it->second.last_ok_ms;
        s.last_error_ms = it->second.last_error_ms;
        s.last_error = it->second.last_error;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

void write_json(JsonWriter& w, const FieldStatus& f) {
  w.begin_object();
  w.field("name", f.name);
  w.field("label", f.label);
  w.field("hint", f.hint);
  w.field("kind", field_kind_name(f.kind));
  w.field("optional", f.optional);
  w.field("set", f.set);
  w.key("source");
  // A field with no source is written as null, so the key is always present in the object.
  if (!f.source) {
    w.null();
  } else {
    // Any source other than Panel is written as env.
    w.value(*f.source == CredentialSource::Panel ? "panel" : "env");
  }
  w.end_object();
}

void write_json(JsonWriter& w, const ChannelStatus& c) {
  w.begin_object();
  w.field("id", c.id);
  w.field("label", c.label);
  w.field("note", c.note);
  w.field("local", c.local);
  w.field("configured", c.configured);
  w.field("missing", c.missing);
  w.field("fields", c.fields);
  w.field("verified", c.verified);
  w.field("awaiting_code", c.awaiting_code);
  w.field("sent", c.sent);
  w.field("failed", c.failed);
  w.field("last_ok_ms", c.last_ok_ms);
  w.field("last_error_ms", c.last_error_ms);
  w.field("last_error", c.last_error);
  w.end_object();
}

}  // namespace qel::notify
