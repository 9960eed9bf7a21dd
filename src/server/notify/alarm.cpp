/*
 * Serialises an Alarm as a JSON object with a fixed field order, and flattens it to the plain text
 * that senders carry.
 */
#include "server/notify/alarm.h"

#include "json/writer.h"

namespace qel::notify {

void write_json(JsonWriter& w, const Alarm& a) {
  w.begin_object();
  w.field("id", a.id);
  w.field("at_ms", a.at_ms);
  w.field("kind", a.kind);
  w.field("sound", a.sound);
  w.field("title", a.title);
  w.field("body", a.body);
  w.field("popup", a.popup);
  w.field("play", a.play);
  w.end_object();
}

std::string alarm_text(const Alarm& a) {
  // With an empty body the title alone is returned, with no trailing line feed.
  if (a.body.empty()) return a.title;
  std::string out;
  out.reserve(a.title.size() + 1 + a.body.size());
  out += a.title;
  out += '\n';
  out += a.body;
  return out;
}

}  // namespace qel::notify
