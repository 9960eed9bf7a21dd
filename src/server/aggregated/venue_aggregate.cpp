#include "server/aggregated/venue_aggregate.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/wide.h"
#include "server/aggregated/merge.h"

namespace qel {
namespace {

bool takes_part(const std::vector<std::string>& names, const std::string& venue) {
  return names.empty() || std::find(names.begin(), names.end(), venue) != names.end();
}

// Folds the further bars of the venues taking part into the merged bars (one per open time in
// ms, ascending; with a since, those opening before it are left out). A venue's report counts
// the whole list given for it.
void merge_further_bars(MergedFootprint& merged, const FurtherVenueBars& further,
                        const std::vector<std::string>& names, std::optional<std::int64_t> since_ms) {
  if (further.empty()) return;
  std::map<std::int64_t, LiveBar> by_key;
  for (LiveBar& bar : merged.bars) {
    const std::int64_t key = bar.open_ns / 1'000'000;
    by_key.emplace(key, std::move(bar));
  }
  for (VenueReport& report : merged.venues) {
    if (!takes_part(names, report.venue)) continue;
    auto it = further.find(report.venue);
    if (it == further.end()) continue;
    report.archived_bars = it->second.size();
    for (const LiveBar& bar : it->second) {
      const std::int64_t key = bar.open_ns / 1'000'000;
      if (since_ms && key < *since_ms) continue;
      auto [at, inserted] = by_key.try_emplace(key, bar);
      if (!inserted) merge_live_bar(at->second, bar);
    }
  }
  merged.bars.clear();
  merged.bars.reserve(by_key.size());
  for (auto& [key, bar] : by_key) merged.bars.push_back(std::move(bar));
}

}  // namespace

FootprintDoc venue_aggregate_json(const VenueSourceList& sources, const std::vector<std::string>& names,
                                  const FurtherVenueBars& further, std::optional<std::int64_t> since_s,
                                  std::uint32_t rows) {
  std::optional<std::int64_t> since_ms;
  if (since_s) since_ms = saturating_mul(*since_s, 1000);
  MergedFootprint merged = merge_venue_footprints(sources, names, since_ms);
  merge_further_bars(merged, further, names, since_ms);

  std::vector<const LiveBar*> kept;
  kept.reserve(merged.bars.size());
  for (const LiveBar& bar : merged.bars)
    if (!since_s || bar.open_ns / 1'000'000'000 >= *since_s) kept.push_back(&bar);

  FootprintDoc doc = build_footprint_export(kept, rows);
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
    if (r.live_bars != 0) summed.push_back(r.venue);
  }
  doc.set("aggregated", true);
  doc.set("venues", std::move(venues));
  doc.set("summed", std::move(summed));
  if (since_s) {
    doc.set("partial", true);
    doc.set("since", *since_s);
  }
  return doc;
}

}  // namespace qel
