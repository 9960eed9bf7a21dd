/*
 * Turns a funding poll into JSON. The snapshot writer nests one object per venue row inside the
 * "venues" array. funding_line runs the snapshot through a fresh writer with the history options,
 * giving the text that goes into the daily files.
 */
#include "server/history/snapshot.h"

namespace qel::history {

void write_json(JsonWriter& w, const VenueFunding& row) {
  w.begin_object();
  w.field("venue", row.venue);
  w.field("rate", row.rate);
  w.field("interval_hours", row.interval_hours);
  w.field("rate_8h_pct", row.rate_8h_pct);
  w.field("apr_pct", row.apr_pct);
  w.field("next_ms", row.next_ms);
  w.field("basis_bps", row.basis_bps);
  w.field("oi_btc", row.oi_btc);
  w.end_object();
}

void write_json(JsonWriter& w, const FundingSnapshot& s) {
  w.begin_object();
  w.field("at_ms", s.at_ms);
  w.key("venues");
  w.begin_array();
  for (const auto& row : s.venues) write_json(w, row);
  w.end_array();
  w.field("weighted_8h_pct", s.weighted_8h_pct);
  w.field("weighted_apr_pct", s.weighted_apr_pct);
  w.field("mean_8h_pct", s.mean_8h_pct);
  w.field("failed", s.failed);
  w.end_object();
}

// Each call writes into a new empty string, so earlier output never leaks in.
std::string funding_line(const FundingSnapshot& s) {
  std::string out;
  JsonWriter w(out, history_json_options());
  write_json(w, s);
  return out;
}

}  // namespace qel::history
