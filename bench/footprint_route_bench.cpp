// Footprint answers over a generated data directory (two days of binance-usdm captures, two
// years of one-minute candles, 45 archived footprint days):
// - Google Benchmark cases: building the export from live bars, re-bucketing 1m bars to 5m and
//   1h, the writer's MB/s against a memcpy of its output, and reading numbers back from their
//   printed form against the cached Decimal;
// - the route driver (after the table): each timeframe through the router, cold and warm,
//   p50/p95 over repeated runs, answer bytes and peak heap growth, each a ratio to the floor
//   measured in the same run (the same final document, already built, written by the same
//   writer).
// The process's heap is set up as the server's (two arenas).
// The data directory is kept under the temp directory between runs (QEL_FP_BENCH_DIR overrides).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sched.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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
#include <thread>
#include <vector>

#include "analysis/footprint/doc.h"
#include "analysis/footprint/rebucket.h"
#include "capture/capture.h"
#include "core/civil_time.h"
#include "core/timeframe.h"
#include "server/fpc/archive.h"
#include "server/history/candle_merge.h"
#include "server/history/candles.h"
#include "server/footprint/route.h"
#include "server/live/chart_source.h"
#include "server/live/venue_list.h"
#include "server/live/venue_source.h"
#include "server/router/extract.h"
#include "server/router/router.h"
#include "support/fpc_writer.h"
#include "support/klines_writer.h"

// ---- Heap accounting: current and peak bytes held, for the peak growth of one answer.
namespace {
// Counting is on only while a peak is measured (it slows allocation down): the changes between
// switching it on and reading the figures are exact, whichever blocks were held before.
std::atomic<bool> g_heap_counting{false};
std::atomic<std::int64_t> g_heap_now{0};
std::atomic<std::int64_t> g_heap_peak{0};

void heap_add(void* p) {
  if (!p || !g_heap_counting.load(std::memory_order_relaxed)) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_heap_now.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void heap_sub(void* p) {
  if (p && g_heap_counting.load(std::memory_order_relaxed)) g_heap_now.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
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

// Candle history as the minute view merges it: 70000 candles before the first live bar, 20000
// up to now, three days of archived rows.
void BM_merge_candle_history(benchmark::State& state) {
  const FootprintDoc& doc = minute_doc();
  const std::int64_t first_ms = *bar_time(doc.bars().front()) * 1000;
  std::vector<history::Candle> older, newer;
  for (const auto& r : test::minute_series(first_ms - std::int64_t{70'000} * 60'000, 70'000))
    older.push_back(history::Candle{r.t, r.open, r.high, r.low, r.close, r.volume, r.delta, r.trades});
  for (const auto& r : test::minute_series(kNowMs / 60'000 * 60'000 - std::int64_t{20'000} * 60'000, 20'000))
    newer.push_back(history::Candle{r.t, r.open, r.high, r.low, r.close, r.volume, r.delta, r.trades});
  history::ArchivedMinutes archived;
  for (std::int64_t m = first_ms - 3 * kDayMs; m < first_ms; m += 60'000)
    for (int r = 0; r < 24; ++r) archived[m].push_back(ArchiveRow{60000.0 + r, 0.01 * r, 0.02 * r});
  const auto keep = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    FootprintDoc copy = doc;
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        history::merge_candle_history_capped(std::move(copy), older, newer, archived, 60'000, keep));
  }
}
// The whole merge, and the merge as the minute view runs it: only the 20000 bars the cap keeps.
BENCHMARK(BM_merge_candle_history)->Arg(1'000'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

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
    ratio("BM_merge_candle_history/1000000", "BM_write_footprint");
    ratio("BM_merge_candle_history/20000", "BM_write_footprint");
    ratio("BM_write_footprint", "BM_memcpy_output");
    ratio("BM_read_back_printed", "BM_cached_decimal");
    ratio("BM_fp_decimal", "BM_cached_decimal");
  }

 private:
  std::map<std::string, double> time_;
};


// ---- The route driver.

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::size_t route_runs() {
  const char* env = std::getenv("QEL_FP_RUNS");
  const long n = env ? std::atol(env) : 30;
  return static_cast<std::size_t>(std::max(n, 1L));
}

// The shared members of the route over the fixture: the live chart source and the 10-second
// list refreshed once (the route never refreshes them), fresh caches per context.
class RouteRig {
 public:
  RouteRig() : data_(fixture_dir()), config_(data_ / "config") {
    std::filesystem::create_directories(config_);
    std::ofstream(config_ / "weights.toml")
        << "[orderflow_marks]\noi_approach_bars = 12\noi_hold_bars = 20\noi_spike_multiple = 3.0\n"
           "baseline_bars = 96\nflush_multiple = 5.0\nflush_dominance = 2.0\nimbalance_ratio = 3.0\n"
           "imbalance_min_volume = 0.5\nimbalance_min_rows = 3\nimbalance_zone_bars = 100\n"
           "[oi_state]\nprice_flat_band_pct = 0.02\noi_flat_band_pct = 0.1\ncvd_flat_band_pct = 0.5\n";
    chart_ = new_footprint_source(data_ / "no-export.json", data_, std::chrono::milliseconds(100));
    if (chart_->kind != FootprintSource::Kind::Live || !latest_snapshot(*chart_->live)) {
      std::fprintf(stderr, "route rig: the chart source is not live\n");
      std::exit(1);
    }
    sources_10s_ = build_venue_sources(data_, std::chrono::milliseconds(100), 10, 48);
    for (auto& s : sources_10s_)
      if (is_directory_path(s->capture_dir)) (void)latest_snapshot(*s);
  }

  std::shared_ptr<const footprint::FootprintContext> fresh_context() const {
    footprint::FootprintContext c;
    c.config_dir = config_;
    c.chart_source = chart_;
    c.sources_10s = sources_10s_;
    c.candles = history::new_candle_store(data_);
    c.archive = new_footprint_archive(data_);
    c.archived_marks = std::make_shared<MarksMemo>();
    c.now_ms = [] { return kNowMs; };
    return std::make_shared<const footprint::FootprintContext>(std::move(c));
  }

 private:
  std::filesystem::path data_, config_;
  std::shared_ptr<FootprintSource> chart_;
  VenueSourceList sources_10s_;
};

// One client: the router with the footprint route, run on its own io_context.
class RouteClient {
 public:
  explicit RouteClient(std::shared_ptr<const footprint::FootprintContext> ctx) {
    router::RouteGroup g;
    g.get("/api/footprint", footprint::footprint_handler(std::move(ctx)));
    router::Router r;
    r.merge(g);
    handler_ = r.build();
  }
  http::Response get(const std::string& query) {
    http::Request req("GET", "/api/footprint?" + query);
    std::optional<http::Response> out;
    boost::asio::co_spawn(
        ioc_, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await handler_(req)); }, boost::asio::detached);
    ioc_.restart();
    ioc_.run();
    return out ? std::move(*out) : http::Response::empty(599);
  }

 private:
  boost::asio::io_context ioc_;
  http::Handler handler_;
};

struct Timed {
  double ms = 0;
  std::int64_t peak_growth = 0;  // heap bytes above the level before the call
  std::size_t bytes = 0;
  int status = 0;
};

// Runs `fn` once, tracking the heap's peak above where it stood.
template <class F>
std::int64_t heap_peak_of(F&& fn) {
  const std::int64_t base = g_heap_now.load();
  g_heap_peak.store(base);
  g_heap_counting.store(true);
  fn();
  g_heap_counting.store(false);
  return g_heap_peak.load() - base;
}

// One call timed (no heap counting), or with `peak` one call measured for its heap peak.
Timed timed_get(RouteClient& client, const std::string& query, bool peak = false) {
  Timed t;
  auto call = [&] {
    const auto t0 = Clock::now();
    http::Response r = client.get(query);
    t.ms = ms_since(t0);
    t.bytes = r.body.size();
    t.status = r.status;
  };
  if (peak)
    t.peak_growth = heap_peak_of(call);
  else
    call();
  return t;
}

struct CaseFigures {
  std::string tf, name, query;
  double cold_ms = 0, p50 = 0, p95 = 0, floor_p50 = 0;
  std::int64_t peak = 0, floor_mem = 0;
  std::size_t bytes = 0;
  int status = 0;
};

CaseFigures run_case(const RouteRig& rig, const std::string& tf, const std::string& name, const std::string& query) {
  CaseFigures f{tf, name, query};
  auto ctx = rig.fresh_context();
  RouteClient client(ctx);
  const Timed cold = timed_get(client, query);
  f.cold_ms = cold.ms;
  f.status = cold.status;
  std::vector<double> times;
  for (std::size_t i = 0; i < route_runs(); ++i) {
    const Timed t = timed_get(client, query);
    times.push_back(t.ms);
    f.bytes = t.bytes;
  }
  f.peak = timed_get(client, query, true).peak_growth;
  f.p50 = percentile(times, 0.5);
  f.p95 = percentile(times, 0.95);

  // Floor: the same final document, already built, written by the same writer.
  auto query_map = router::parse_query(query);
  auto view = footprint::footprint_view(*ctx, query_map ? *query_map : router::QueryMap{});
  if (!view) return f;
  const FootprintDoc& doc = *view;
  std::vector<double> floor_times;
  std::size_t out_bytes = 0;
  for (std::size_t i = 0; i < route_runs(); ++i) {
    const auto t0 = Clock::now();
    std::string out;
    write_footprint(out, doc);
    floor_times.push_back(ms_since(t0));
    out_bytes = out.capacity();
    benchmark::DoNotOptimize(out.data());
  }
  f.floor_p50 = percentile(floor_times, 0.5);
  // The floor's memory: its document (measured as a copy of it) plus its output.
  f.floor_mem = heap_peak_of([&] {
                  FootprintDoc copy = doc;
                  benchmark::DoNotOptimize(&copy);
                }) + static_cast<std::int64_t>(out_bytes);
  return f;
}

// Pins every thread of the process to the given CPUs (the blocking pool's threads included).
void pin_process(const cpu_set_t& set) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    sched_setaffinity(std::atoi(e.path().filename().c_str()), sizeof set, &set);
}

// p95 of `clients` clients each running the query `runs` times at once.
double concurrent_p95(const RouteRig& rig, const std::string& query, int clients) {
  auto ctx = rig.fresh_context();
  RouteClient(ctx).get(query);  // warm the caches
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      RouteClient client(ctx);
      for (std::size_t i = 0; i < route_runs(); ++i) {
        const auto t0 = Clock::now();
        client.get(query);
        times[static_cast<std::size_t>(c)].push_back(ms_since(t0));
      }
    });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& v : times) all.insert(all.end(), v.begin(), v.end());
  return percentile(all, 0.95);
}

void run_route_driver() {
  const RouteRig rig;
  const std::int64_t now_s = kNowMs / 1000;
  const char* tfs[] = {"10s", "30s", "1m", "5m", "1h", "4h", "D", "W", "M"};
  std::vector<CaseFigures> all;
  const char* only = std::getenv("QEL_FP_TF");  // one timeframe only, for profiling
  const char* only_case = std::getenv("QEL_FP_CASE");  // one case only ("imb_stack=5"), for profiling
  struct Case {
    std::string tf, name, query;
  };
  std::vector<Case> cases;
  for (const char* tf : tfs) {
    if (only && std::string_view(only) != tf) continue;
    const std::string t = std::string("timeframe=") + tf;
    cases.push_back({tf, "full rows=10", t + "&rows=10"});
    cases.push_back({tf, "full rows=1", t + "&rows=1"});
    cases.push_back({tf, "imb_stack=5", t + "&imb_stack=5"});
    cases.push_back({tf, "since now-120", t + "&since=" + std::to_string(now_s - 120)});
  }
  if (only_case) std::erase_if(cases, [&](const Case& c) { return c.name != only_case; });
  // Every query once before any is measured: the process's heap first grows to the size of the
  // largest answer (each pool thread's arena, faulted in page by page), which otherwise falls on
  // the first cases measured alone (a 30s answer measured first took 4x its time measured later).
  {
    RouteClient warm(rig.fresh_context());
    for (const Case& c : cases) warm.get(c.query);
  }
  for (const Case& c : cases) all.push_back(run_case(rig, c.tf, c.name, c.query));
  std::printf("\n-- footprint route through the router (%zu warm runs per case; times in ms; memory in MiB)\n",
              route_runs());
  std::printf("%-4s %-14s %4s %9s %9s %9s %9s %7s %10s %8s %8s %7s %9s\n", "tf", "case", "st", "cold", "p50",
              "p95", "floor50", "x floor", "bytes", "peakMiB", "floorMiB", "x mem", "x full");
  double full_p50 = 0;
  for (const CaseFigures& f : all) {
    if (f.name == "full rows=10") full_p50 = f.p50;
    const double mib = 1024.0 * 1024.0;
    std::printf("%-4s %-14s %4d %9.2f %9.2f %9.2f %9.3f %7.2f %10zu %8.2f %8.2f %7.2f", f.tf.c_str(), f.name.c_str(),
                f.status, f.cold_ms, f.p50, f.p95, f.floor_p50, f.floor_p50 > 0 ? f.p50 / f.floor_p50 : 0.0,
                f.bytes, static_cast<double>(f.peak) / mib, static_cast<double>(f.floor_mem) / mib,
                f.floor_mem > 0 ? static_cast<double>(f.peak) / static_cast<double>(f.floor_mem) : 0.0);
    if (f.name == "since now-120" && full_p50 > 0)
      std::printf(" %9.3f", f.p50 / full_p50);
    std::printf("\n");
  }

  if (only || only_case) return;  // one timeframe's or one case's runs alone, for profiling

  // The largest answer: archived cells 45 days back with levels kept for 45 days.
  for (const char* rows : {"10", "1"}) {
    RouteClient client(rig.fresh_context());
    const std::string q = "timeframe=1m&rows=" + std::string(rows) +
                          "&cells=" + std::to_string(kNowMs - 45 * kDayMs) + "&footprint_days=45";
    const Timed t = timed_get(client, q);
    std::printf("largest answer (%s): status %d, %zu bytes = %.3f of the 64 MiB join limit, %.1f ms cold\n",
                q.c_str(), t.status, t.bytes, static_cast<double>(t.bytes) / (64.0 * 1024 * 1024), t.ms);
  }

  // Four clients against one, both with the process pinned to two CPUs.
  cpu_set_t before;
  CPU_ZERO(&before);
  sched_getaffinity(0, sizeof before, &before);
  cpu_set_t two;
  CPU_ZERO(&two);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  pin_process(two);
  const std::string q = "timeframe=5m&rows=10";
  const double one = concurrent_p95(rig, q, 1);
  const double four = concurrent_p95(rig, q, 4);
  pin_process(before);
  std::printf("4 clients on 2 CPUs (%s): p95 %.2f ms against 1 client %.2f ms = %.2fx\n", q.c_str(), four, one,
              one > 0 ? four / one : 0.0);
}

}  // namespace
}  // namespace qel

int main(int argc, char** argv) {
  // The heap as the server sets it up (server_main): two arenas, so the blocking pool's threads
  // reuse what one answer freed for the next (QEL_FP_ARENAS=0 leaves glibc's default).
  const char* arenas = std::getenv("QEL_FP_ARENAS");
  if (!arenas || std::string_view(arenas) != "0") ::mallopt(M_ARENA_MAX, 2);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qel::fixture_dir();
  std::fprintf(stderr, "live minute bars: %zu, answer bytes at rows 10: %zu\n", qel::live_minute_bars().size(),
               qel::minute_text().size());
  qel::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  const char* route = std::getenv("QEL_FP_ROUTE");
  if (!route || std::string_view(route) != "0") qel::run_route_driver();
  benchmark::Shutdown();
  return 0;
}
