#pragma once
// The decision log: one JSON line per trading decision in the day file of its UTC day
// ("decisions/YYYY-MM-DD.jsonl" in the tenant's folder), appended and never rewritten.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/expected.h"
#include "json/decode.h"
#include "json/reader.h"
#include "store/doc_store.h"
#include "store/io_error.h"

namespace qel::positions {

struct Decision {
  std::int64_t at = 0;  // ms since 1970 UTC; set by record_decision
  std::string actor;    // "operator" or "auto-risk"
  std::string kind;     // "manual-order", "arm-live", ...
  std::string summary;
  std::vector<std::string> reasoning;
  Json context;  // as a rule an object; keys keep their order
};

constexpr auto json_record(JsonType<Decision>) {
  return json_record_spec("Decision", json_optional("at", &Decision::at), json_required("actor", &Decision::actor),
                          json_required("kind", &Decision::kind), json_required("summary", &Decision::summary),
                          json_optional("reasoning", &Decision::reasoning),
                          json_optional("context", &Decision::context));
}

// The day file's day text of a time: floor(at / 86400000) as YYYY-MM-DD (year padded to four).
std::string decision_day(std::int64_t at_ms);
// The record as its compact line, without the line feed.
std::string decision_line(const Decision& d);

// Stamps the record with `now_ms` and appends its line to that day's file under the file's
// write lock. A failure is logged at ERROR (path, error) and returned; callers go on.
Expected<Decision, IoError> record_decision(const TenantStore& ts, Decision decision, std::int64_t now_ms);

// Every readable record with at >= since_ms, ascending by at (stable: day-file, then line
// order). Never fails: unlistable folders, unreadable files and lines are skipped.
std::vector<Decision> read_decisions_since(const TenantStore& ts, std::int64_t since_ms);

// Calls f(Decision&&) for every readable record of the log in day-file order, then line order
// (not sorted by time). Never fails, like read_decisions_since.
void for_each_decision(const TenantStore& ts, const std::function<void(Decision&&)>& f);

}  // namespace qel::positions
