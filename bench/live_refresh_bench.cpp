// Live venue-source refresh against plain zlib inflation of the same bytes.
//
// Fixture: 48 hourly segments per venue, each spanning most of its hour. binance-usdm has 47
// segments of ~1 MB and a newest one of 5, 20 or 40 MB (decompressed); the other fifteen venues
// 48 segments of ~0.25 MB.
// Floors (same run): inflating the newest segment, one appended member, all files of a venue.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "capture/capture.h"
#include "ingest/feeds.h"
#include "server/aggregated/merge.h"
#include "server/live/venue_list.h"
#include "server/live/venue_source.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kHourNs = 3'600'000'000'000;
const std::int64_t kStart = 1'700'000'000'000'000'000 / kHourNs * kHourNs;

std::string inflate_all(std::string_view in) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 32);
  std::string out;
  std::string buf(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  while (zs.avail_in > 0) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      break;
    }
  }
  inflateEnd(&zs);
  return out;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Members of `lines` capture lines of a venue, starting at `start_ns`, at `rate` trades a second.
std::string members(Venue venue, std::int64_t start_ns, std::size_t lines, std::uint64_t seed, double rate = 50) {
  capture::GeneratorConfig cfg;
  cfg.venue = venue;
  cfg.seed = seed;
  cfg.trades_per_second = rate;
  capture::FrameGenerator gen(cfg, start_ns);
  std::string out;
  capture::MemberWriter writer(out, 1000);
  capture::CaptureLine line;
  std::vector<capture::EncodedTrade> trades;
  for (std::size_t i = 0; i < lines; ++i) {
    gen.next(line, trades);
    trades.clear();
    writer.add(line.receive_ns, line.frame);
  }
  writer.finish();
  return out;
}

// The trade rate at which `lines` lines fill most of an hour (the generator puts one trade in a
// line of binance-usdm, kraken-futures and bitfinex, 2.5 on average elsewhere), so that every
// hourly segment holds about sixty minute bars.
double hour_rate(Venue venue, std::size_t lines) {
  const bool single = venue == Venue::BinanceUsdm || venue == Venue::KrakenFutures || venue == Venue::Bitfinex;
  return static_cast<double>(lines) * (single ? 1.0 : 2.5) / 3600.0 * 0.98;
}

fs::path segment_path(const fs::path& trades_dir, int hour) {
  char name[64];
  std::snprintf(name, sizeof name, "2023-11-%02d/%02d.jsonl.gz", 1 + hour / 24, hour % 24);
  return trades_dir / name;
}

void write_file(const fs::path& p, std::string_view bytes, bool append = false) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Fixture {
  fs::path dir;
  std::map<int, std::size_t> lines_for_mb;
  std::size_t lines_per_mb = 0;

  Fixture() {
    dir = fs::temp_directory_path() / ("qel_live_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // Measure a venue's line size once.
    const std::string probe = inflate_all(members(Venue::BinanceUsdm, kStart, 4000, 1));
    lines_per_mb = std::size_t{4000} * (std::size_t{1} << 20) / probe.size();
    for (const VenueFeed& feed : VENUE_FEEDS) {
      const fs::path trades = dir / "raw" / std::string(display_venue(feed.venue)) / std::string(feed.symbol) / "trades";
      const bool binance = feed.venue == Venue::BinanceUsdm;
      const std::size_t lines = binance ? lines_per_mb : lines_per_mb / 4;
      for (int h = 0; h < 47; ++h)
        write_file(segment_path(trades, h),
                   members(feed.venue, kStart + h * kHourNs, lines, 10 + h, hour_rate(feed.venue, lines)));
    }
  }
  ~Fixture() { fs::remove_all(dir); }
  fs::path trades_dir(Venue v) const {
    const VenueFeed* f = find_venue_feed(v);
    return dir / "raw" / std::string(display_venue(v)) / std::string(f->symbol) / "trades";
  }
  // The newest segment of every venue: `mb` MB for binance-usdm, ~0.25 MB for the others.
  void set_newest(int mb) {
    for (const VenueFeed& feed : VENUE_FEEDS) {
      const bool binance = feed.venue == Venue::BinanceUsdm;
      const std::size_t lines = binance ? lines_per_mb * static_cast<std::size_t>(mb) : lines_per_mb / 4;
      write_file(segment_path(trades_dir(feed.venue), 47),
                 members(feed.venue, kStart + 47 * kHourNs, lines, 99, hour_rate(feed.venue, lines)));
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::shared_ptr<VenueSource> binance_source() {
  auto list = build_venue_sources(fixture().dir, std::chrono::milliseconds(100), 60, 48);
  return list.front();
}

// ---- Steady state: one appended member of ~1000 lines, then a refresh.

// With `whole`, every segment is read whole again (new lines still decoded only once): what a
// refresh costs without reading on from the last complete member.
void steady_refresh(benchmark::State& state, bool whole) {
  fixture().set_newest(static_cast<int>(state.range(0)));
  auto source = binance_source();
  (void)refresh_venue_source(*source);
  const fs::path newest = segment_path(fixture().trades_dir(Venue::BinanceUsdm), 47);
  std::int64_t t = kStart + 48 * kHourNs - 60'000'000'000;  // after the segment's last trades
  std::uint64_t seed = 1000;
  for (auto _ : state) {
    state.PauseTiming();
    write_file(newest, members(Venue::BinanceUsdm, t, 1000, ++seed), true);
    t += 10'000'000'000;
    if (whole) {
      auto cache = source->cache.lock();
      for (auto& [key, entry] : *cache) entry.resume.valid = false;
    }
    state.ResumeTiming();
    benchmark::DoNotOptimize(refresh_venue_source(*source));
  }
}

void BM_SteadyRefresh(benchmark::State& state) { steady_refresh(state, false); }
BENCHMARK(BM_SteadyRefresh)->Arg(5)->Arg(20)->Arg(40)->Iterations(50)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_SteadyRefreshFull(benchmark::State& state) { steady_refresh(state, true); }
BENCHMARK(BM_SteadyRefreshFull)->Arg(5)->Arg(20)->Arg(40)->Iterations(10)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Not a floor: a refresh that finds nothing changed (one listing, one metadata read a segment).
void BM_UnchangedRefresh(benchmark::State& state) {
  fixture().set_newest(5);
  auto source = binance_source();
  (void)refresh_venue_source(*source);
  for (auto _ : state) benchmark::DoNotOptimize(refresh_venue_source(*source));
}
BENCHMARK(BM_UnchangedRefresh)->Unit(benchmark::kMillisecond);

void BM_FloorInflateNewest(benchmark::State& state) {
  fixture().set_newest(static_cast<int>(state.range(0)));
  const std::string bytes = read_bytes(segment_path(fixture().trades_dir(Venue::BinanceUsdm), 47));
  for (auto _ : state) benchmark::DoNotOptimize(inflate_all(bytes));
  state.counters["MB"] = static_cast<double>(inflate_all(bytes).size()) / (1 << 20);
}
BENCHMARK(BM_FloorInflateNewest)->Arg(5)->Arg(20)->Arg(40)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_FloorInflateMember(benchmark::State& state) {
  const std::string member = members(Venue::BinanceUsdm, kStart, 1000, 7);
  for (auto _ : state) benchmark::DoNotOptimize(inflate_all(member));
}
BENCHMARK(BM_FloorInflateMember)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// Not a floor: what decoding and accumulating the same member's trades costs on its own.
void BM_DecodeMember(benchmark::State& state) {
  const std::string text = inflate_all(members(Venue::BinanceUsdm, kStart, 1000, 7));
  auto raw = decode_raw_bytes(members(Venue::BinanceUsdm, kStart, 1000, 7), "member");
  std::vector<Trade> trades;
  for (auto _ : state) {
    BarAccumulator acc = new_bar_accumulator(60);
    for (const auto& line : raw->lines) {
      trades.clear();
      decode_trades_binance_usdm(line.payload, line.timestamp, trades);
      for (const auto& t : trades) accumulate_trade(acc, t);
    }
    benchmark::DoNotOptimize(acc);
  }
}
BENCHMARK(BM_DecodeMember)->Unit(benchmark::kMillisecond);

// ---- Cold refresh: every segment read and decoded on one thread.

void BM_ColdRefreshBinance(benchmark::State& state) {
  fixture().set_newest(5);
  for (auto _ : state) {
    auto source = binance_source();
    benchmark::DoNotOptimize(refresh_venue_source(*source));
  }
}
BENCHMARK(BM_ColdRefreshBinance)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_ColdRefreshSixteen(benchmark::State& state) {
  fixture().set_newest(5);
  for (auto _ : state) {
    auto list = build_venue_sources(fixture().dir, std::chrono::milliseconds(100), 60, 48);
    for (auto& s : list) benchmark::DoNotOptimize(refresh_venue_source(*s));
  }
}
BENCHMARK(BM_ColdRefreshSixteen)->Iterations(3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

std::vector<std::string> all_files(const std::vector<Venue>& venues) {
  std::vector<std::string> out;
  for (Venue v : venues)
    for (int h = 0; h < 48; ++h) out.push_back(read_bytes(segment_path(fixture().trades_dir(v), h)));
  return out;
}

void BM_FloorInflateBinance(benchmark::State& state) {
  fixture().set_newest(5);
  const auto files = all_files({Venue::BinanceUsdm});
  for (auto _ : state)
    for (const auto& f : files) benchmark::DoNotOptimize(inflate_all(f));
}
BENCHMARK(BM_FloorInflateBinance)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_FloorInflateSixteen(benchmark::State& state) {
  fixture().set_newest(5);
  std::vector<Venue> venues;
  for (const VenueFeed& f : VENUE_FEEDS) venues.push_back(f.venue);
  const auto files = all_files(venues);
  for (auto _ : state)
    for (const auto& f : files) benchmark::DoNotOptimize(inflate_all(f));
}
BENCHMARK(BM_FloorInflateSixteen)->Iterations(3)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// libdeflate's inflation alone beside zlib's floor, loaded at run time: the same files inflated
// member by member into one buffer. The segment reader inflates complete members with it.
struct Libdeflate {
  using Alloc = void* (*)();
  using Decompress = int (*)(void*, const void*, std::size_t, void*, std::size_t, std::size_t*, std::size_t*);
  using Free = void (*)(void*);
  Alloc alloc = nullptr;
  Decompress gzip_ex = nullptr;
  Free release = nullptr;
  Libdeflate() {
    void* h = dlopen("libdeflate.so.0", RTLD_NOW);
    if (!h) return;
    alloc = reinterpret_cast<Alloc>(dlsym(h, "libdeflate_alloc_decompressor"));
    gzip_ex = reinterpret_cast<Decompress>(dlsym(h, "libdeflate_gzip_decompress_ex"));
    release = reinterpret_cast<Free>(dlsym(h, "libdeflate_free_decompressor"));
  }
  bool ok() const { return alloc && gzip_ex && release; }
  std::size_t inflate(void* d, std::string_view in, std::string& out) const {
    std::size_t at = 0, produced = 0;
    while (at < in.size()) {
      std::size_t used = 0, made = 0;
      const int rc = gzip_ex(d, in.data() + at, in.size() - at, out.data() + produced, out.size() - produced, &used, &made);
      if (rc == 3) {  // insufficient space
        out.resize(out.size() * 2);
        continue;
      }
      if (rc != 0) break;
      at += used;
      produced += made;
    }
    return produced;
  }
};

void libdeflate_files(benchmark::State& state, const std::vector<std::string>& files) {
  static const Libdeflate lib;
  if (!lib.ok()) {
    state.SkipWithError("libdeflate.so.0 not found");
    return;
  }
  void* d = lib.alloc();
  std::string out(64 << 20, '\0');
  for (auto _ : state)
    for (const auto& f : files) benchmark::DoNotOptimize(lib.inflate(d, f, out));
  lib.release(d);
}

void BM_LibdeflateBinance(benchmark::State& state) {
  fixture().set_newest(5);
  libdeflate_files(state, all_files({Venue::BinanceUsdm}));
}
BENCHMARK(BM_LibdeflateBinance)->Unit(benchmark::kMillisecond);

void BM_LibdeflateSixteen(benchmark::State& state) {
  fixture().set_newest(5);
  std::vector<Venue> venues;
  for (const VenueFeed& f : VENUE_FEEDS) venues.push_back(f.venue);
  libdeflate_files(state, all_files(venues));
}
BENCHMARK(BM_LibdeflateSixteen)->Unit(benchmark::kMillisecond);

// ---- Snapshot rebuild after one changed segment (the refresh re-reads that segment, whose
// size did not change), and the sixteen-snapshot merge.

void BM_RebuildAfterTouch(benchmark::State& state) {
  fixture().set_newest(5);
  auto source = binance_source();
  (void)refresh_venue_source(*source);
  const fs::path oldest = segment_path(fixture().trades_dir(Venue::BinanceUsdm), 0);
  auto when = fs::last_write_time(oldest);
  for (auto _ : state) {
    state.PauseTiming();
    when += std::chrono::seconds(1);
    fs::last_write_time(oldest, when);
    state.ResumeTiming();
    benchmark::DoNotOptimize(refresh_venue_source(*source));
  }
}
BENCHMARK(BM_RebuildAfterTouch)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// The rebuild alone: the cached segments' bars folded into the snapshot's list.
void BM_RebuildFold(benchmark::State& state) {
  fixture().set_newest(5);
  auto source = binance_source();
  (void)refresh_venue_source(*source);
  auto cache = source->cache.lock();
  for (auto _ : state) benchmark::DoNotOptimize(fold_segment_bars(*cache, source->joined_bars));
}
BENCHMARK(BM_RebuildFold)->Unit(benchmark::kMillisecond);

void BM_FloorCopyBars(benchmark::State& state) {
  fixture().set_newest(5);
  auto source = binance_source();
  auto snap = *latest_snapshot(*source);
  for (auto _ : state) {
    std::vector<LiveBar> copy;
    copy.reserve(snap->bars.size());
    for (const auto& b : snap->bars) copy.push_back(*b);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["bars"] = static_cast<double>(snap->bars.size());
}
BENCHMARK(BM_FloorCopyBars)->Unit(benchmark::kMillisecond);

void BM_MergeSixteen(benchmark::State& state) {
  fixture().set_newest(5);
  auto list = build_venue_sources(fixture().dir, std::chrono::milliseconds(100), 60, 48);
  for (auto& s : list) (void)refresh_venue_source(*s);
  for (auto _ : state) benchmark::DoNotOptimize(merge_venue_footprints(list, {}, std::nullopt));
}
BENCHMARK(BM_MergeSixteen)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_FloorCopySixteen(benchmark::State& state) {
  fixture().set_newest(5);
  auto list = build_venue_sources(fixture().dir, std::chrono::milliseconds(100), 60, 48);
  std::vector<std::shared_ptr<const LiveSnapshot>> snaps;
  for (auto& s : list) snaps.push_back(*latest_snapshot(*s));
  for (auto _ : state) {
    std::vector<LiveBar> copy;
    for (const auto& snap : snaps)
      for (const auto& b : snap->bars) copy.push_back(*b);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_FloorCopySixteen)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel
