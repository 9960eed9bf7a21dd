/*
 * Serves footprint documents from either a live capture or a static JSON export.
 * new_footprint_source picks live only when the capture directory exists. read_footprint tries the
 * live snapshot first and falls back to the export, then returns the document as it is or
 * rebuckets it to the asked timeframe and row size. Two caches sit on the source: the parsed
 * export, keyed by file size and modification time, and full live answers, keyed by snapshot,
 * timeframe and rows.
 */
#include "server/live/chart_source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "analysis/footprint/rebucket.h"
#include "analysis/footprint/shape.h"
#include "core/timeframe.h"
#include "json/reader.h"
#include "server/log/log.h"
#include "store/file_io.h"

namespace qel {
namespace {

constexpr std::string_view kTarget = "qel_server::live";

struct Stamp {
  std::uint64_t size;
  __int128 mtime_ns;  // wide: a file may carry any time the file system can hold
};

std::optional<Stamp> stat_path(const std::filesystem::path& p) {
  struct stat st;
  // A failed stat gives no stamp, which turns off both reading from and storing to the export
  // cache.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return Stamp{static_cast<std::uint64_t>(st.st_size),
               modified_ns(st)};
}

Expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f);
  const int err = errno;
  std::fclose(f);
  if (failed) return unexpected(std::string(std::strerror(err)));
  return out;
}

}  // namespace

std::shared_ptr<FootprintSource> new_footprint_source(const std::filesystem::path& export_path,
                                                      const std::filesystem::path& data_dir,
                                                      std::chrono::nanoseconds refresh_period) {
  auto source = std::make_shared<FootprintSource>();
  source->export_path = export_path;
  auto live = new_venue_source(data_dir, "binance-usdm", "BTCUSDT", refresh_period);
  // The source stays on the static export unless the capture directory exists at this point.
  if (is_directory_path(live->capture_dir)) {
    source->kind = FootprintSource::Kind::Live;
    source->live = std::move(live);
  }
  return source;
}

std::string describe_footprint_source(const FootprintSource& source) {
  return source.kind == FootprintSource::Kind::Live ? "binance-usdm BTCUSDT" : "static export";
}

Expected<FootprintDoc, std::string> read_static_export(FootprintSource& source) {
  const auto stamp = stat_path(source.export_path);
  {
    auto cache = source.export_cache.lock();
    // A hit needs an intact lock, a stamp, a stored entry and an exact match of both size and
    // modification time. The caller gets a copy of the shared document.
    if (!cache.broken() && stamp && *cache && (*cache)->size == stamp->size && (*cache)->modified &&
        *(*cache)->modified == stamp->mtime_ns)
      return FootprintDoc(*(*cache)->document);
  }
  auto bytes = read_all(source.export_path);
  if (!bytes)
    return unexpected(fmt::format(
        "{} could not be read ({}). Run `cargo build --release -p qel-recorder --bin qel-footprint` to build it.",
        source.export_path.string(), bytes.error()));
  auto json = read_json(*bytes);
  if (!json) return unexpected(fmt::format("footprint export: {}", json.error().text()));
  auto doc = std::make_shared<const FootprintDoc>(FootprintDoc::from_json(*json));
  if (stamp) {
    auto cache = source.export_cache.lock();
    // The stamp stored is the one taken before the read. So if the file's time changes while it is
    // read, the next call sees a mismatch and reads the file again.
    if (!cache.broken()) *cache = StaticExportCache{stamp->size, stamp->mtime_ns, doc};
  }
  return FootprintDoc(*doc);
}

namespace {

FootprintDoc snapshot_document(const LiveSnapshot& snap, std::optional<std::int64_t> since, std::uint32_t rows) {
  std::vector<const LiveBar*> bars;
  bars.reserve(snap.bars.size());
  for (const SharedBar& b : snap.bars)
    if (!since || b->open_ns / 1'000'000'000 >= *since) bars.push_back(b.get());
  FootprintDoc doc = build_footprint_export(bars, rows);
  doc.set("segments_read", snap.segments_read);
  doc.set("segments_available", snap.segments_available);
  if (since) {
    doc.set("partial", true);
    doc.set("since", *since);
  }
  return doc;
}

}  // namespace

Expected<FootprintDoc, std::string> live_footprint_json(VenueSource& source, std::optional<std::int64_t> since,
                                                        std::uint32_t rows) {
  auto snap = latest_snapshot(source);
  if (!snap) return unexpected(std::move(snap.error()));
  return snapshot_document(**snap, since, rows);
}

std::optional<std::int64_t> earliest_live_bar_ms(FootprintSource& source) {
  if (source.kind != FootprintSource::Kind::Live) return std::nullopt;
  auto snap = latest_snapshot(*source.live);
  if (!snap || (*snap)->bars.empty()) return std::nullopt;
  return (*snap)->bars.front()->open_ns / 1'000'000;
}

Expected<FootprintDoc, std::string> read_footprint(FootprintSource& source, std::string_view timeframe,
                                                   std::optional<std::int64_t> since,
                                                   std::optional<std::uint32_t> rows_in) {
  auto tf = parse_timeframe(timeframe);
  if (!tf) return unexpected(std::move(tf.error()));
  // rows defaults to 10 and is clamped to 1..100,000.
  std::uint32_t rows = rows_in.value_or(10);
  if (rows == 0) rows = 1;
  if (rows > 100'000) rows = 100'000;
  std::optional<FootprintDoc> doc;
  std::shared_ptr<const LiveSnapshot> snapshot;
  if (source.kind == FootprintSource::Kind::Live) {
    auto live = latest_snapshot(*source.live);
    if (live) {
      snapshot = std::move(*live);
      // A full answer of the same snapshot, timeframe and rows is the same document: kept.
      if (!since) {
        std::shared_ptr<const FootprintDoc> known;
        {
          auto cache = source.live_answers.lock();
          if (!cache.broken())
            for (const LiveAnswerCache& e : *cache)
              if (e.snapshot == snapshot && e.timeframe == timeframe && e.rows == rows) known = e.document;
        }
        if (known) return FootprintDoc(*known);
      }
      doc = snapshot_document(*snapshot, since, rows);
    } else {
      // A failed live snapshot falls back to the static export with a warning rather than an
      // error.
      log::event(log::Level::Warn, kTarget, "live footprint unavailable, using the static export",
                 log::field("why", live.error()));
    }
  }
  // Remembers a live full answer (the entries of older snapshots go first).
  auto kept = [&](FootprintDoc answer) -> Expected<FootprintDoc, std::string> {
    if (!snapshot || since) return answer;
    auto document = std::make_shared<const FootprintDoc>(answer);
    auto cache = source.live_answers.lock();
    if (cache.broken()) return answer;
    std::erase_if(*cache, [&](const LiveAnswerCache& e) { return e.snapshot != snapshot; });
    // Once kLiveAnswerCacheEntries is reached, the oldest remaining entry gives way to the new
    // one.
    if (cache->size() >= kLiveAnswerCacheEntries) cache->erase(cache->begin());
    cache->push_back(LiveAnswerCache{snapshot, std::string(timeframe), rows, std::move(document)});
    return answer;
  };
  if (!doc) {
    auto exported = read_static_export(source);
    if (!exported) return unexpected(std::move(exported.error()));
    doc = std::move(*exported);
  }
  Decimal display_tick{0};
  // display_tick goes through text into the same decimal form as requested so the two compare
  // exactly. A missing or unreadable value leaves 0.
  if (const Json* t = doc->get("display_tick"); t && t->is_number())
    if (auto parsed = parse_decimal_1e9(format_double(t->get<double>()))) display_tick = *parsed;
  // rows 10 gives a raw value of 1,000,000,000, which is compared with display_tick as parsed.
  const Decimal requested{static_cast<std::int64_t>(rows) * 100'000'000};
  const bool one_minute = tf->unit == TimeUnit::Minutes && tf->count == 1;
  // A live document at one minute is returned as built. The export at one minute is returned as
  // built only when its display tick equals the requested size. Every other case is rebucketed.
  const bool in_shape =
      one_minute && (source.kind == FootprintSource::Kind::Live || requested == display_tick);
  if (in_shape) return kept(keep_bars_since(std::move(*doc), since));
  auto rebucketed = rebucket_footprint(*doc, *tf, 700, true, requested);
  if (!rebucketed) return unexpected(std::move(rebucketed.error()));
  return kept(keep_bars_since(std::move(*rebucketed), since));
}

}  // namespace qel
