/*
 * Folds the live bars of several venue sources into one series keyed by open time in milliseconds.
 * A time that only one source has keeps a pointer to that source's bar, and a time that several
 * sources share gets a merged copy. merge_venue_bar_refs walks the sources in list order and
 * writes one report per source. It gathers (key, bar) pairs, sorts them only when they are out of
 * order, then folds runs of equal keys. merge_venue_footprints copies the resulting bars into
 * plain values.
 */
#include "server/aggregated/merge.h"

#include <algorithm>

#include "server/live/venue_list.h"

namespace qel {

std::string_view venue_label(Venue venue) {
  switch (venue) {
    case Venue::BinanceUsdm: return "Binance";
    case Venue::BybitLinear: return "Bybit";
    case Venue::KrakenFutures: return "Kraken";
    case Venue::Okx: return "OKX";
    case Venue::Deribit: return "Deribit";
    case Venue::Blofin: return "Blofin";
    case Venue::Bitunix: return "Bitunix";
    case Venue::Mexc: return "MEXC";
    case Venue::Bitget: return "Bitget";
    case Venue::Bitfinex: return "Bitfinex";
    case Venue::Bingx: return "BingX";
    case Venue::CryptoCom: return "Crypto.com";
    case Venue::Hyperliquid: return "Hyperliquid";
    case Venue::GateFutures: return "Gate.io";
    case Venue::HtxSwap: return "HTX";
    case Venue::Phemex: return "Phemex";
    default: return "unknown";
  }
}

MergedBarRefs merge_venue_bar_refs(const VenueSourceList& sources, const std::vector<std::string>& allowed_names,
                                   std::optional<std::int64_t> since_ms) {
  MergedBarRefs out;
  // Every bar taken, in source order; a stable sort by key then keeps that order per key, so the
  // fold below meets the bars of one time in list order without a map of its own.
  std::vector<std::pair<std::int64_t, const LiveBar*>> taken;
  auto snapshots = venue_snapshots(sources, allowed_names);
  auto snap_it = snapshots.begin();
  bool ascending = true;  // one source's bars are already in key order
  // Every source gets a report, even one without a snapshot. Snapshots are matched to sources by
  // their index, so they must come in ascending source order for snap_it to keep pace.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const VenueSource& source = *sources[i];
    VenueReport report;
    report.venue = std::string(display_venue(source.venue));
    report.label = std::string(venue_label(source.venue));
    report.symbol = source.symbol;
    report.captured = is_directory_path(source.capture_dir);
    if (snap_it != snapshots.end() && snap_it->first == i) {
      // A later source's bars may start before the earlier ones ended, so reaching a second source
      // with bars already taken gives up the no-sort shortcut.
      if (!taken.empty()) ascending = false;
      for (const SharedBar& bar : snap_it->second->bars) {
        // Bars within the same millisecond share a key, e.g. open_ns 1'700'000'000'123'456'789
        // gives key 1'700'000'000'123.
        const std::int64_t key = bar->open_ns / 1'000'000;
        if (since_ms && key < *since_ms) continue;
        ++report.live_bars;
        if (!taken.empty() && key < taken.back().first) ascending = false;
        taken.emplace_back(key, bar.get());
      }
      // Keeping the snapshot here keeps the raw pointers in `taken`, and so those in `bars`, valid
      // after the return.
      out.snapshots.push_back(std::move(snap_it->second));
      ++snap_it;
    }
    out.venues.push_back(std::move(report));
  }
  if (!ascending)
    std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.bars.reserve(taken.size());
  // Groups runs of equal keys, e.g. keys [5, 5, 7]: i=0 finds j=2 and merges two bars, then i=2
  // takes the single bar at 7 as it is.
  for (std::size_t i = 0; i < taken.size();) {
    std::size_t j = i + 1;
    while (j < taken.size() && taken[j].first == taken[i].first) ++j;
    if (j == i + 1) {
      out.bars.push_back(taken[i].second);
    } else {
      // The bar at `owned` is a deque, so adding more merged bars leaves the addresses already
      // pushed into `bars` valid.
      LiveBar& bar = out.owned.emplace_back(*taken[i].second);
      for (std::size_t k = i + 1; k < j; ++k) merge_live_bar(bar, *taken[k].second);
      out.bars.push_back(&bar);
    }
    i = j;
  }
  return out;
}

MergedFootprint merge_venue_footprints(const VenueSourceList& sources, const std::vector<std::string>& allowed_names,
                                       std::optional<std::int64_t> since_ms) {
  MergedBarRefs refs = merge_venue_bar_refs(sources, allowed_names, since_ms);
  MergedFootprint out;
  out.bars.reserve(refs.bars.size());
  for (const LiveBar* bar : refs.bars) out.bars.push_back(*bar);
  out.venues = std::move(refs.venues);
  return out;
}

}  // namespace qel
