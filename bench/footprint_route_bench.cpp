// Footprint answers over a generated data directory (two days of binance-usdm captures, two
// years of one-minute candles, 45 archived footprint days):
// - Google Benchmark cases: building the export from live bars, re-bucketing 1m bars to 5m and
//   1h, the writer's MB/s against a memcpy of its output, and reading numbers back from their
//   printed form against the cached Decimal;
// - the route driver (after the table): each timeframe through the router, cold and warm,
//   p50/p95 over repeated runs, answer bytes and peak heap growth, each a ratio to the floor
//   measured in the same run (the same final document, already built, written by the same
//   writer).
// The data directory is kept under the temp directory between runs (QEL_FP_BENCH_DIR overrides).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "analysis/footprint/doc.h"
#include "analysis/footprint/rebucket.h"
#include "capture/capture.h"
#include "core/civil_time.h"
#include "core/timeframe.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"
#include "server/live/venue_source.h"
#include "support/fpc_writer.h"
#include "support/klines_writer.h"

// ---- Heap accounting: current and peak bytes held, for the peak growth of one answer.
namespace {
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void heap_add(void* p) {
  if (!p) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_heap_now.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void heap_sub(void* p) {
  if (p) g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  heap_add(p);
  return p;
}
void* counted_aligned(std::size_t n, std::align_val_t a) {
  const auto al = static_cast<std::size_t>(a);
  void* p = std::aligned_alloc(al, (n + al - 1) / al * al);
  if (!p) throw std::bad_alloc();
  heap_add(p);
  return p;
}
void counted_free(void* p) {
  heap_sub(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace qel {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kTestDay = 19'900;  // 2024-06-27
// "Now" of the fixture: 12:00:30 UTC on the test day.
constexpr std::int64_t kNowMs = kTestDay * kDayMs + 12 * 3'600'000 + 30'000;
constexpr std::int64_t kCaptureHours = 48;
constexpr double kTradesPerSecond = 28;  // about 100k trades an hour
constexpr std::size_t kCandleDays = 730;
constexpr int kArchiveDays = 45;

std::string date_text(std::int64_t day) { return format_civil_date(days_to_civil(day)); }

// Writes the data directory once; later runs reuse it (a marker file says it is complete).
std::filesystem::path fixture_dir() {
  static const std::filesystem::path dir = [] {
    const char* env = std::getenv("QEL_FP_BENCH_DIR");
    std::filesystem::path d = env ? std::filesystem::path(env)
                                  : std::filesystem::temp_directory_path() / "qel-footprint-route-bench-v2";
    if (std::filesystem::exists(d / "complete")) return d;
    std::filesystem::remove_all(d);
    const auto started = std::chrono::steady_clock::now();
    // Captures: two days of binance-usdm trades ending at "now".
    capture::CaptureOptions opt;
    opt.data_dir = d;
    opt.venues = {Venue::BinanceUsdm};
    opt.start_ns = (kNowMs - kCaptureHours * 3'600'000) * 1'000'000;
    opt.duration_ns = kCaptureHours * 3'600'000'000'000;
    opt.trades_per_second = kTradesPerSecond;
    opt.keep_trades = false;
    auto written = capture::write_capture(opt);
    if (!written) {
      std::fprintf(stderr, "capture fixture: %s\n", written.error().c_str());
      std::exit(1);
    }
    // Candles: two years of one-minute bars up to the minute before "now".
    const std::int64_t candle_end = kNowMs / 60'000 * 60'000;
    const std::size_t count = kCandleDays * 1440;
    const auto series = test::minute_series(candle_end - static_cast<std::int64_t>(count) * 60'000, count);
    const auto candle_path = history::candle_file_path(d, "BTCUSDT");
    std::filesystem::create_directories(candle_path.parent_path());
    test::write_klines_file(candle_path, series);
    // Archived footprint days: the 45 days before the test day, 24 rows a minute around the
    // candle's close.
    const std::int64_t series_start_day = series.front().t / kDayMs;
    for (int k = 1; k <= kArchiveDays; ++k) {
      const std::int64_t day = kTestDay - k;
      testing::FpcDayFixture fpc;
      fpc.row_height = 10;
      for (std::uint16_t m = 0; m < 1440; ++m) {
        const auto idx = static_cast<std::size_t>((day - series_start_day) * 1440 + m);
        const double close = series[std::min(idx, series.size() - 1)].close;
        const auto centre = static_cast<std::int32_t>(close);  // row height 10 x tick 0.1 = 1.0
        for (std::int32_t r = -12; r < 12; ++r)
          fpc.cells.push_back(testing::FpcCell{m, centre + r, 1'000'000 * (1 + (m + r + 24) % 7),
                                               1'000'000 * (1 + (m * 3 + r + 24) % 5)});
      }
      testing::write_fpc_day(fpc_path(d, "binance-usdm", "BTCUSDT", date_text(day)), fpc);
    }
    std::ofstream(d / "complete") << "1\n";
    std::fprintf(stderr, "fixture written in %.1f s: %s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                 d.string().c_str());
    return d;
  }();
  return dir;
}

// The live one-minute bars of the capture, as the chart's live source builds them.
const std::vector<LiveBar>& live_minute_bars() {
  static const std::vector<LiveBar> bars = [] {
    auto source = new_venue_source(fixture_dir(), "binance-usdm", "BTCUSDT", std::chrono::milliseconds(100));
    auto snap = latest_snapshot(*source);
    if (!snap) {
      std::fprintf(stderr, "live bars: %s\n", snap.error().c_str());
      std::exit(1);
    }
    std::vector<LiveBar> out;
    for (const SharedBar& b : (*snap)->bars) out.push_back(*b);
    return out;
  }();
  return bars;
}

const FootprintDoc& minute_doc() {
  static const FootprintDoc doc = build_footprint_export(live_minute_bars(), 10);
  return doc;
}

void BM_build_footprint_export(benchmark::State& state) {
  const auto& bars = live_minute_bars();
  for (auto _ : state) benchmark::DoNotOptimize(build_footprint_export(bars, static_cast<std::uint32_t>(state.range(0))));
  state.counters["bars"] = static_cast<double>(bars.size());
}
BENCHMARK(BM_build_footprint_export)->Arg(10)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_rebucket(benchmark::State& state, const char* tf_text) {
  const FootprintDoc& doc = minute_doc();
  const Timeframe tf = *parse_timeframe(tf_text);
  for (auto _ : state) {
    auto out = rebucket_footprint(doc, tf, kDefaultValueAreaPermille, false, Decimal{1'000'000'000});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK_CAPTURE(BM_rebucket, 1m_to_5m, "5m")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_rebucket, 1m_to_1h, "1h")->Unit(benchmark::kMillisecond);

const std::string& minute_text() {
  static const std::string text = footprint_text(minute_doc());
  return text;
}

void BM_write_footprint(benchmark::State& state) {
  const FootprintDoc& doc = minute_doc();
  for (auto _ : state) {
    std::string out;
    write_footprint(out, doc);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(minute_text().size() * state.iterations()));
}
BENCHMARK(BM_write_footprint)->Unit(benchmark::kMillisecond);

// Floor: copying the writer's output into a fresh buffer of the same size.
void BM_memcpy_output(benchmark::State& state) {
  const std::string& text = minute_text();
  for (auto _ : state) {
    std::string out;
    out.resize(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_memcpy_output)->Unit(benchmark::kMillisecond);

// Every number of the minute document that carries its exact count.
const std::vector<FpNumber>& doc_numbers() {
  static const std::vector<FpNumber> nums = [] {
    std::vector<FpNumber> out;
    for (const auto& slot : minute_doc().bars()) {
      const auto* b = std::get_if<FpBar>(&slot);
      if (!b) continue;
      for (const FpNumber* n : {&b->o, &b->h, &b->l, &b->c, &b->volume, &b->delta})
        if (n->exact) out.push_back(*n);
      for (const FpLevel& l : b->levels)
        for (const FpNumber* n : {&l.p, &l.b, &l.a})
          if (n->exact) out.push_back(*n);
    }
    return out;
  }();
  return nums;
}

void number_counters(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(doc_numbers().size() * state.iterations()));
}

// Reading a number back from its printed form.
void BM_read_back_printed(benchmark::State& state) {
  for (auto _ : state)
    for (const FpNumber& n : doc_numbers()) benchmark::DoNotOptimize(decimal_of_double(n.value));
  number_counters(state);
}
BENCHMARK(BM_read_back_printed)->Unit(benchmark::kMillisecond);

// What the footprint code calls: the cached count when it provably equals the printed one.
void BM_fp_decimal(benchmark::State& state) {
  for (auto _ : state)
    for (const FpNumber& n : doc_numbers()) benchmark::DoNotOptimize(fp_decimal(n));
  number_counters(state);
}
BENCHMARK(BM_fp_decimal)->Unit(benchmark::kMillisecond);

// Floor: the cached Decimal itself.
void BM_cached_decimal(benchmark::State& state) {
  for (auto _ : state)
    for (const FpNumber& n : doc_numbers()) benchmark::DoNotOptimize(*n.exact);
  number_counters(state);
}
BENCHMARK(BM_cached_decimal)->Unit(benchmark::kMillisecond);

// Keeps each case's CPU time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
      if (usable && run.iterations > 0 && !run.error_occurred) time_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto ratio = [&](const char* a, const char* b) {
      auto ia = time_.find(a);
      auto ib = time_.find(b);
      if (ia == time_.end() || ib == time_.end() || ib->second <= 0) return;
      std::printf("%-36s / %-28s = %7.2fx\n", a, b, ia->second / ib->second);
    };
    std::printf("\n-- ratios (CPU time, same run)\n");
    ratio("BM_build_footprint_export/10", "BM_write_footprint");
    ratio("BM_build_footprint_export/1", "BM_write_footprint");
    ratio("BM_rebucket/1m_to_5m", "BM_write_footprint");
    ratio("BM_rebucket/1m_to_1h", "BM_write_footprint");
    ratio("BM_write_footprint", "BM_memcpy_output");
    ratio("BM_read_back_printed", "BM_cached_decimal");
    ratio("BM_fp_decimal", "BM_cached_decimal");
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qel::fixture_dir();
  std::fprintf(stderr, "live minute bars: %zu, answer bytes at rows 10: %zu\n", qel::live_minute_bars().size(),
               qel::minute_text().size());
  qel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
