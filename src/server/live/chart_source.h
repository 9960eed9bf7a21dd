#pragma once
// The chart's footprint source, chosen once at start-up: live bars of binance-usdm BTCUSDT when
// its capture directory exists, else the static export file (read through a cache that is
// replaced when the file's size or modification time changes).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/footprint/doc.h"
#include "core/expected.h"
#include "core/guarded.h"
#include "server/live/venue_source.h"

namespace qel {

struct StaticExportCache {
  std::uint64_t size = 0;
  std::optional<__int128> modified;  // ns since 1970
  std::shared_ptr<const FootprintDoc> document;
};

// A live footprint answer without a since, kept while its snapshot is the latest one.
struct LiveAnswerCache {
  std::shared_ptr<const LiveSnapshot> snapshot;  // held, so its address is never reused meanwhile
  std::string timeframe;
  std::uint32_t rows = 0;
  std::shared_ptr<const FootprintDoc> document;
};
inline constexpr std::size_t kLiveAnswerCacheEntries = 4;

struct FootprintSource {
  enum class Kind { Live, StaticExport };
  std::filesystem::path export_path;
  Kind kind = Kind::StaticExport;
  std::shared_ptr<VenueSource> live;  // Live only
  Guarded<std::optional<StaticExportCache>> export_cache;
  Guarded<std::vector<LiveAnswerCache>> live_answers;  // Live only, newest last
};

std::shared_ptr<FootprintSource> new_footprint_source(const std::filesystem::path& export_path,
                                                      const std::filesystem::path& data_dir,
                                                      std::chrono::nanoseconds refresh_period);
// "binance-usdm BTCUSDT" or "static export".
std::string describe_footprint_source(const FootprintSource& source);
Expected<FootprintDoc, std::string> read_static_export(FootprintSource& source);
// The live document of a source's snapshot, with "segments_read", "segments_available" and,
// with a since (seconds), "partial" and "since".
Expected<FootprintDoc, std::string> live_footprint_json(VenueSource& source, std::optional<std::int64_t> since,
                                                        std::uint32_t rows);
std::optional<std::int64_t> earliest_live_bar_ms(FootprintSource& source);
// The footprint document for a timeframe text, since (seconds) and row height in ticks
// (default 10, 0 -> 1, at most 100000).
Expected<FootprintDoc, std::string> read_footprint(FootprintSource& source, std::string_view timeframe,
                                                   std::optional<std::int64_t> since,
                                                   std::optional<std::uint32_t> rows);

}  // namespace qel
