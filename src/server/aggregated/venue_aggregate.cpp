/*
 * Builds the aggregate footprint answer of a venue-source list. merged_answer merges the live bars
 * of the sources taking part, folds in any further bars by venue, and picks the bars opening at or
 * after the since. The two venue_aggregate_json overloads turn those bars into either a plain
 * footprint export or a re-bucketed one. add_aggregate_members then appends the per-source report
 * to the result. The since arrives in seconds; it is scaled to milliseconds for merging and
 * compared in seconds for keeping.
 */
#include "server/aggregated/venue_aggregate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "analysis/footprint/live_export.h"
#include "analysis/footprint/rebucket.h"
#include "core/wide.h"
#include "server/aggregated/merge.h"

namespace qel {
namespace {

// An empty list means every venue takes part.
bool takes_part(const std::vector<std::string>& names, const std::string& venue) {
  return names.empty() || std::find(names.begin(), names.end(), venue) != names.end();
}

// Folds the further bars of the venues taking part into the merged bars (one per open time in
// ms, ascending; with a since, those opening before it are left out). A venue's report counts
// the whole list given for it.
void merge_further_bars(MergedBarRefs& merged, const FurtherVenueBars& further,
                        const std::vector<std::string>& names, std::optional<std::int64_t> since_ms) {
  if (further.empty()) return;
  // Rebuilds the series as a map by millisecond key. The existing merged bars are copied in, so
  // the source snapshots the pointers refer to are never modified.
  std::map<std::int64_t, LiveBar> by_key;
  for (const LiveBar* bar : merged.bars) {
    const std::int64_t key = bar->open_ns / 1'000'000;
    by_key.emplace(key, *bar);
  }
  for (VenueReport& report : merged.venues) {
    if (!takes_part(names, report.venue)) continue;
    auto it = further.find(report.venue);
    if (it == further.end()) continue;
    // The whole list is counted, including bars that the since check below drops.
    report.archived_bars = it->second.size();
    for (const LiveBar& bar : it->second) {
      const std::int64_t key = bar.open_ns / 1'000'000;
      if (since_ms && key < *since_ms) continue;
      // A new key takes a copy of the bar, and an existing key has the bar folded into it, e.g.
      // two venues with key 60'000 end as one bar.
      auto [at, inserted] = by_key.try_emplace(key, bar);
      if (!inserted) merge_live_bar(at->second, bar);
    }
  }
  merged.bars.clear();
  merged.bars.reserve(by_key.size());
  // The map iterates in ascending key order, so the series stays ascending. The deque keeps
  // earlier entries at fixed addresses while new ones are added.
  for (auto& [key, bar] : by_key) merged.bars.push_back(&merged.owned.emplace_back(std::move(bar)));
}

// The merged bars of the sources taking part and those of them the answer keeps.
struct MergedAnswer {
  // `kept` points into this merged set's snapshots and owned bars, so the two must live together.
  MergedBarRefs merged;
  std::vector<const LiveBar*> kept;
};

MergedAnswer merged_answer(const VenueSourceList& sources, const std::vector<std::string>& names,
                           const FurtherVenueBars& further, std::optional<std::int64_t> since_s) {
  std::optional<std::int64_t> since_ms;
  // Scales seconds to the millisecond keys, e.g. since 1'700'000'000 s becomes 1'700'000'000'000
  // ms.
  if (since_s) since_ms = saturating_mul(*since_s, 1000);
  MergedAnswer out{merge_venue_bar_refs(sources, names, since_ms), {}};
  merge_further_bars(out.merged, further, names, since_ms);
  out.kept.reserve(out.merged.bars.size());
  for (const LiveBar* bar : out.merged.bars)
    if (!since_s || bar->open_ns / 1'000'000'000 >= *since_s) out.kept.push_back(bar);
  return out;
}

// "aggregated", "venues", "summed", and with a since "partial" and "since".
void add_aggregate_members(FootprintDoc& doc, const MergedBarRefs& merged, std::optional<std::int64_t> since_s) {
  Json venues = Json::array();
  Json summed = Json::array();
  for (const VenueReport& r : merged.venues) {
    Json row = Json::object();
    row["id"] = r.venue;
    row["label"] = r.label;
    row["symbol"] = r.symbol;
    row["captured"] = r.captured;
    row["bars"] = r.live_bars;
    row["archived_bars"] = r.archived_bars;
    venues.push_back(std::move(row));
    // Only sources with live bars are listed; a source whose bars came only from further bars is
    // left out, since live_bars counts only the source's own snapshot.
    if (r.live_bars != 0) summed.push_back(r.venue);
  }
  doc.set("aggregated", true);
  doc.set("venues", std::move(venues));
  doc.set("summed", std::move(summed));
  if (since_s) {
    doc.set("partial", true);
    doc.set("since", *since_s);
  }
}

}  // namespace

FootprintDoc venue_aggregate_json(const VenueSourceList& sources, const std::vector<std::string>& names,
                                  const FurtherVenueBars& further, std::optional<std::int64_t> since_s,
                                  std::uint32_t rows) {
  // `answer` stays in scope until the document is built, because the kept bars are pointers into
  // it.
  const MergedAnswer answer = merged_answer(sources, names, further, since_s);
  FootprintDoc doc = build_footprint_export(answer.kept, rows);
  add_aggregate_members(doc, answer.merged, since_s);
  return doc;
}

FootprintDoc venue_aggregate_json(const VenueSourceList& sources, const std::vector<std::string>& names,
                                  const FurtherVenueBars& further, std::optional<std::int64_t> since_s,
                                  std::uint32_t rows, const Timeframe& tf, std::uint64_t value_area_permille) {
  const MergedAnswer answer = merged_answer(sources, names, further, since_s);
  // Passes the first kept bar, or null when nothing is kept, beside the re-bucketed bars.
  FootprintDoc doc = live_export_document(answer.kept.empty() ? nullptr : answer.kept.front(), rows,
                                          rebucket_live_bars(answer.kept, rows, tf, value_area_permille));
  add_aggregate_members(doc, answer.merged, since_s);
  return doc;
}

}  // namespace qel
