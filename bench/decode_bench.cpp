// Venue decoding against inflating: for each feed, a generated busy hour (>= 50 MB of capture
// text, ~2 % non-trade frames, ~64 KiB gzip members) is (a) inflated with plain zlib and (b) split
// into lines and fed to the feed's decoder callback. The goal is (b) at least twice as fast as
// (a), in MB/s of the same decompressed bytes, so inflating dominates. Reported per feed:
// "inflate_MBps", "decode_MBps", "ratio" (decode/inflate, measured in the same run),
// "trades_per_s" and "allocs_per_frame" (heap allocations while decoding into a reused vector).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "ingest/feeds.h"
#include "ingest/frame/reader.h"

namespace {

std::atomic<std::uint64_t> g_allocs{0};

}  // namespace

// Counting allocations: every global new goes through here (malloc/free underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qel;

constexpr std::size_t kTargetBytes = 50u << 20;
constexpr std::size_t kMemberBytes = 64u << 10;

struct Hour {
  Venue venue{};
  std::string gz;     // the capture file's bytes
  std::string text;   // its decompressed lines
  std::size_t frames = 0;
};

// Inflates every gzip member of `gz` into `out` (sized beforehand); returns the bytes written.
std::size_t inflate_all(const std::string& gz, std::string& out) {
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  for (;;) {
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  std::size_t n = out.size() - zs.avail_out;
  inflateEnd(&zs);
  return n;
}

const Hour& busy_hour(Venue venue) {
  static Hour hour;
  if (!hour.gz.empty() && hour.venue == venue) return hour;
  hour = Hour{};
  hour.venue = venue;
  capture::GeneratorConfig cfg{venue, 42, 250, 0.02, 0.0};
  capture::FrameGenerator gen(cfg, 1'704'164'400'000'000'000);
  capture::CaptureLine line;
  std::vector<capture::EncodedTrade> trades;
  std::vector<capture::CaptureLine> lines;
  std::size_t bytes = 0;
  while (bytes < kTargetBytes) {
    gen.next(line, trades);
    trades.clear();
    bytes += line.frame.size() + 21;
    lines.push_back(line);
  }
  std::size_t per_member = kMemberBytes / (bytes / lines.size());
  capture::MemberWriter writer(hour.gz, per_member);
  for (const auto& l : lines) writer.add(l.receive_ns, l.frame);
  writer.finish();
  hour.text.resize(bytes * 2);
  hour.text.resize(inflate_all(hour.gz, hour.text));
  hour.frames = lines.size();
  return hour;
}

// Splits capture text at line ends and tabs and decodes every frame; returns the trade count.
std::size_t decode_text(const std::string& text, TradeDecoder decoder, std::vector<Trade>& out) {
  std::size_t trades = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!nl) nl = end;
    // Receive times are plain non-negative decimal integers, ended by the tab.
    std::int64_t receive_ns = 0;
    const char* d = p;
    std::uint64_t eight;
    while (nl - d > 8 && frame::detail::eight_digits(d, eight)) {
      receive_ns = receive_ns * 100'000'000 + static_cast<std::int64_t>(eight);
      d += 8;
    }
    while (d < nl && static_cast<unsigned char>(*d - '0') <= 9) receive_ns = receive_ns * 10 + (*d++ - '0');
    if (d < nl && *d == '\t') {
      out.clear();
      decoder(std::string_view(d + 1, static_cast<std::size_t>(nl - d - 1)), receive_ns, out);
      trades += out.size();
    }
    p = nl + 1;
  }
  return trades;
}

double seconds_of(auto&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Decode(benchmark::State& state) {
  const VenueFeed& feed = VENUE_FEEDS[static_cast<std::size_t>(state.range(0))];
  const Hour& hour = busy_hour(feed.venue);
  state.SetLabel(std::string(display_venue(feed.venue)));
  std::string scratch(hour.text.size() + 64, '\0');
  benchmark::DoNotOptimize(inflate_all(hour.gz, scratch));  // fault the pages in once
  std::vector<Trade> out;
  out.reserve(64);
  std::size_t trades = 0;
  // Each round times the floor (plain inflate of the hour) and then the decoding of the same
  // bytes, back to back, so both see the same machine load; the best round of each is kept.
  double inflate_best = 1e9, decode_best = 1e9, decode_total = 0;
  std::uint64_t allocs = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    double fs = seconds_of([&] { benchmark::DoNotOptimize(inflate_all(hour.gz, scratch)); });
    std::uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
    double ds = seconds_of([&] { trades = decode_text(hour.text, feed.decoder, out); });
    allocs += g_allocs.load(std::memory_order_relaxed) - a0;
    inflate_best = std::min(inflate_best, fs);
    decode_best = std::min(decode_best, ds);
    decode_total += ds;
    ++rounds;
    benchmark::DoNotOptimize(trades);
  }
  double mb = static_cast<double>(hour.text.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(hour.text.size() * rounds));
  state.counters["inflate_MBps"] = mb / inflate_best;
  state.counters["decode_MBps"] = mb / decode_best;
  state.counters["ratio"] = inflate_best / decode_best;
  state.counters["trades_per_s"] = static_cast<double>(trades) / decode_best;
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocs) / static_cast<double>(hour.frames * rounds);
  state.counters["MB"] = mb;
}

BENCHMARK(BM_Decode)->DenseRange(0, 15)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
