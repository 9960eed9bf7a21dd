#include "server/aggregated/merge.h"

#include <map>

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

MergedFootprint merge_venue_footprints(const VenueSourceList& sources, const std::vector<std::string>& allowed_names,
                                       std::optional<std::int64_t> since_ms) {
  MergedFootprint out;
  std::map<std::int64_t, LiveBar> merged;
  const auto snapshots = venue_snapshots(sources, allowed_names);
  auto snap_it = snapshots.begin();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const VenueSource& source = *sources[i];
    VenueReport report;
    report.venue = std::string(display_venue(source.venue));
    report.label = std::string(venue_label(source.venue));
    report.symbol = source.symbol;
    report.captured = is_directory_path(source.capture_dir);
    if (snap_it != snapshots.end() && snap_it->first == i) {
      for (const SharedBar& bar : snap_it->second->bars) {
        const std::int64_t key = bar->open_ns / 1'000'000;
        if (since_ms && key < *since_ms) continue;
        ++report.live_bars;
        auto [it, inserted] = merged.try_emplace(key, *bar);
        if (!inserted) merge_live_bar(it->second, *bar);
      }
      ++snap_it;
    }
    out.venues.push_back(std::move(report));
  }
  out.bars.reserve(merged.size());
  for (auto& [key, bar] : merged) out.bars.push_back(std::move(bar));
  return out;
}

}  // namespace qel
