/*
 * Writes and reads the tenant's decision log. record_decision stamps a record, turns it into one
 * JSON line with decision_line and appends it to the day file that decision_day names.
 * for_each_decision walks the listed day files and decodes each non-blank line.
 * read_decisions_since filters those records by time and returns them in time order.
 */
#include "server/positions/decisions.h"

#include <algorithm>

#include "core/civil_time.h"
#include "core/text.h"
#include "core/wide.h"
#include "json/writer.h"
#include "server/log/log.h"
#include "server/positions/book.h"
#include "server/positions/journal.h"

namespace qel::positions {

std::string decision_day(std::int64_t at_ms) {
  // floor_div keeps times before 1970 on the earlier day: at_ms = -1 gives day -1 (1969-12-31),
  // where plain division would truncate to day 0.
  return format_civil_date(days_to_civil(floor_div<std::int64_t>(at_ms, 86'400'000)));
}

std::string decision_line(const Decision& d) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("at", d.at);
  w.field("actor", d.actor);
  w.field("kind", d.kind);
  w.field("summary", d.summary);
  w.field("reasoning", d.reasoning);
  w.field("context", d.context);
  w.end_object();
  return out;
}

Expected<Decision, IoError> record_decision(const TenantStore& ts, Decision decision, std::int64_t now_ms) {
  // The stamp is set before the line is built, so the written line and the returned record carry
  // the same time.
  decision.at = now_ms;
  const StateKey key{StateKey::Log{decision_day(now_ms), LogKind::Decisions}};
  auto appended = append_log_line(ts, key, decision_line(decision));
  if (!appended) {
    std::string path;
    // Only the file-system store has a root, so for any other store the logged path stays empty.
    if (const auto* fs = dynamic_cast<const FsDocStore*>(ts.store.get())) {
      path = doc_file_path(ts, fs->root(), key).string();
    }
    log::error("decision could not be recorded", log::field("path", path),
               log::field("error", io_error_text(appended.error())));
    return unexpected(std::move(appended).error());
  }
  return decision;
}

void for_each_decision(const TenantStore& ts, const std::function<void(Decision&&)>& f) {
  auto days = doc_list_kind(ts, LogKind::Decisions);
  // A folder that cannot be listed gives no records rather than an error.
  if (!days) return;
  for (const std::string& day : *days) {
    const std::string text = read_doc_text(ts, StateKey{StateKey::Log{day, LogKind::Decisions}});
    for_each_line(text, [&](std::string_view line) {
      if (trim_white_space(line).empty()) return;
      // Lines that fail to decode are dropped without notice.
      if (auto d = decode_json<Decision>(line)) f(std::move(*d));
    });
  }
}

std::vector<Decision> read_decisions_since(const TenantStore& ts, std::int64_t since_ms) {
  std::vector<Decision> out;
  for_each_decision(ts, [&](Decision&& d) {
    if (d.at >= since_ms) out.push_back(std::move(d));
  });
  const auto earlier = [](const Decision& a, const Decision& b) { return a.at < b.at; };
  // Day files are read in day order, so the records are as a rule in order already.
  if (!std::is_sorted(out.begin(), out.end(), earlier)) std::stable_sort(out.begin(), out.end(), earlier);
  return out;
}

}  // namespace qel::positions
