// The candle store on a 3 M-record one-minute candle file (about 192 MB, written once to /tmp
// and removed at the end). The floor, measured in the same run: mmap the file and sum one field
// of the records concerned. Each variant's best time over the iterations gives its ratio:
//   - minute path, "1m" and "45m", n = 70000 before the end of the file, against the floor over
//     the records that path reads (goal <= 4);
//   - hourly path, "4h", "D" and "M", n = 70000, with the rollup built, against the floor over
//     the whole file (goal <= 0.1);
//   - a cold rollup build against the floor over the whole file (goal <= 4);
//   - the rollup refresh after one record is appended, against the cold build (goal <= 0.01).
// A second benchmark counts the venue requests of one basis and one funding refresh against
// the venue stand-in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "server/history/basis.h"
#include "server/history/candles.h"
#include "server/history/funding_history.h"
#include "server/history/harness.h"
#include "server/log/log.h"
#include "support/klines_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qel::history::Candle;

constexpr std::size_t kRecords = 3'000'000;
constexpr std::int64_t kStartMs = 1'500'000'000'000 / 3'600'000 * 3'600'000;  // on an hour
constexpr std::uint64_t kN = 70'000;

struct Fixture {
  Fixture() {
    qel::log::install_logging(qel::log::settings_from("warn", "1"));
    dir = fs::temp_directory_path() / ("qel_candles_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir / "klines");
    path = qel::history::candle_file_path(dir, "BTCUSDT");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const std::string head = std::string(qel::history::kCandleMagic) + std::string(24, '\0');
    std::fwrite(head.data(), 1, head.size(), f);
    constexpr std::size_t kChunk = 100'000;
    for (std::size_t at = 0; at < kRecords; at += kChunk) {
      std::string bytes;
      bytes.reserve(kChunk * 64);
      for (const auto& r : qel::test::minute_series(kStartMs + static_cast<std::int64_t>(at) * 60'000,
                                                    std::min(kChunk, kRecords - at), static_cast<std::uint32_t>(at))) {
        bytes += qel::test::kline_record_bytes(r);
      }
      std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    std::fclose(f);
    end_ms = kStartMs + static_cast<std::int64_t>(kRecords) * 60'000;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The next record after the end of the file, for the refresh after an append.
  void append_one() {
    auto r = qel::test::minute_series(end_ms, 1, 99);
    qel::test::append_klines(path, r);
    end_ms += 60'000;
  }

  fs::path dir, path;
  std::int64_t end_ms = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: mmap the file and sum the volume of the records [from, to).
double floor_sum(const fs::path& path, std::uint64_t from, std::uint64_t to) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(fd, &st);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const auto* base = static_cast<const unsigned char*>(map) + qel::history::kCandleHeaderSize;
  double sum = 0;
  for (std::uint64_t i = from; i < to; ++i) {
    double v;
    std::memcpy(&v, base + i * qel::history::kCandleRecordSize + 40, 8);
    sum += v;
  }
  ::munmap(map, size);
  ::close(fd);
  return sum;
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

qel::Timeframe tf(const char* text) { return *qel::parse_timeframe(text); }

void BM_CandleStoreRatios(benchmark::State& state) {
  Fixture& f = fixture();
  auto store = qel::history::new_candle_store(f.dir);
  std::uint64_t count = kRecords;
  const char* minute_tfs[] = {"1m", "45m"};
  const char* hourly_tfs[] = {"4h", "D", "M"};
  double best_floor_whole = 1e9, best_floor_70k = 1e9, best_cold = 1e9, best_refresh = 1e9;
  double best_minute[2] = {1e9, 1e9}, best_hourly[3] = {1e9, 1e9, 1e9};
  std::size_t bars = 0;
  double sink = 0;
  for (auto _ : state) {
    best_floor_whole = std::min(best_floor_whole, seconds([&] { sink += floor_sum(f.path, 0, count); }));
    best_floor_70k = std::min(best_floor_70k, seconds([&] { sink += floor_sum(f.path, count - kN, count); }));
    for (int i = 0; i < 2; ++i) {
      best_minute[i] = std::min(best_minute[i], seconds([&] {
                                  bars += qel::history::load_candle_bars(*store, "BTCUSDT", f.end_ms,
                                                                         tf(minute_tfs[i]), kN).size();
                                }));
    }
    best_cold = std::min(best_cold, seconds([&] {
                           qel::history::CandleStore cold(f.dir);
                           bars += qel::history::hourly_rollup(cold, "BTCUSDT")->size();
                         }));
    (void)qel::history::hourly_rollup(*store, "BTCUSDT");  // warm
    for (int i = 0; i < 3; ++i) {
      best_hourly[i] = std::min(best_hourly[i], seconds([&] {
                                  bars += qel::history::load_candle_bars(*store, "BTCUSDT", f.end_ms,
                                                                         tf(hourly_tfs[i]), kN).size();
                                }));
    }
    f.append_one();
    ++count;
    best_refresh = std::min(best_refresh, seconds([&] { bars += qel::history::hourly_rollup(*store, "BTCUSDT")->size(); }));
  }
  benchmark::DoNotOptimize(sink);
  benchmark::DoNotOptimize(bars);
  // 1m reads its 70000 records; 45m's 70000 × 45 records exceed the file, so it reads all.
  state.counters["1m_vs_floor"] = best_minute[0] / best_floor_70k;
  state.counters["45m_vs_floor"] = best_minute[1] / best_floor_whole;
  state.counters["4h_vs_whole_floor"] = best_hourly[0] / best_floor_whole;
  state.counters["D_vs_whole_floor"] = best_hourly[1] / best_floor_whole;
  state.counters["M_vs_whole_floor"] = best_hourly[2] / best_floor_whole;
  state.counters["cold_rollup_vs_floor"] = best_cold / best_floor_whole;
  state.counters["refresh_vs_cold"] = best_refresh / best_cold;
  state.counters["floor_whole_ms"] = best_floor_whole * 1e3;
  state.counters["floor_70k_ms"] = best_floor_70k * 1e3;
  state.counters["1m_ms"] = best_minute[0] * 1e3;
  state.counters["45m_ms"] = best_minute[1] * 1e3;
  state.counters["4h_ms"] = best_hourly[0] * 1e3;
  state.counters["D_ms"] = best_hourly[1] * 1e3;
  state.counters["M_ms"] = best_hourly[2] * 1e3;
  state.counters["cold_ms"] = best_cold * 1e3;
  state.counters["refresh_ms"] = best_refresh * 1e3;
}
BENCHMARK(BM_CandleStoreRatios)->Unit(benchmark::kMillisecond)->Iterations(12);

// Venue requests of one refresh, counted from the stand-in's log: a basis refresh with the older
// rows renewed (full pages back to the cap), one while they are fresh, and one funding history
// refresh of full pages at both venues (up to the page caps).
void BM_RequestsPerRefresh(benchmark::State& state) {
  using namespace qel;
  constexpr std::int64_t kNow = 1'767'225'600'000;
  test::VenueStub stub;
  stub.on("GET", "/fapi/v1/premiumIndexKlines", [](const test::StubRequest& r) {
    std::int64_t last = kNow;
    if (auto end = test::query_value(r.target, "endTime")) last = std::stoll(*end) / 60'000 * 60'000;
    return test::stub_json(200, test::kline_page(last, 1500, 60'000, 0.0001));
  });
  stub.on("GET", "/fapi/v1/fundingRate", [](const test::StubRequest& r) {
    std::int64_t last = kNow;
    if (auto end = test::query_value(r.target, "endTime")) last = std::stoll(*end) - 28'800'000 + 1;
    return test::stub_json(200, test::binance_funding_page(last, 1000));
  });
  stub.on("GET", "/v5/market/funding/history", [](const test::StubRequest& r) {
    std::int64_t last = kNow;
    if (auto end = test::query_value(r.target, "endTime")) last = std::stoll(*end) - 28'800'000 + 1;
    return test::stub_json(200, test::bybit_funding_page(last, 200));
  });
  std::size_t basis_cold = 0, basis_warm = 0, funding = 0;
  for (auto _ : state) {
    history::testing::Harness h(std::chrono::milliseconds(5000));
    auto st = h.state(stub.base());
    std::size_t before = stub.count();
    h.run(history::basis_answer(*st, "1m"));
    basis_cold = stub.count() - before;
    h.mono += std::chrono::seconds(60);
    before = stub.count();
    h.run(history::basis_answer(*st, "1m"));
    basis_warm = stub.count() - before;
    before = stub.count();
    h.run(history::funding_route(*st));
    funding = stub.count() - before;
  }
  state.counters["basis_requests_older_renewed"] = static_cast<double>(basis_cold);
  state.counters["basis_requests_older_fresh"] = static_cast<double>(basis_warm);
  state.counters["funding_requests_full_pages"] = static_cast<double>(funding);
}
BENCHMARK(BM_RequestsPerRefresh)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// The one-minute path alone, for profiling.
void BM_OneMinutePath(benchmark::State& state) {
  Fixture& f = fixture();
  auto store = qel::history::new_candle_store(f.dir);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qel::history::load_candle_bars(*store, "BTCUSDT", f.end_ms, tf("1m"), kN).size());
  }
}
BENCHMARK(BM_OneMinutePath)->Unit(benchmark::kMicrosecond);

void BM_FloorOfTheOneMinutePath(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t count = (fs::file_size(f.path) - qel::history::kCandleHeaderSize) / qel::history::kCandleRecordSize;
  for (auto _ : state) benchmark::DoNotOptimize(floor_sum(f.path, count - kN, count));
}
BENCHMARK(BM_FloorOfTheOneMinutePath)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// A cold rollup build alone, for profiling.
void BM_ColdRollup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    qel::history::CandleStore cold(f.dir);
    benchmark::DoNotOptimize(qel::history::hourly_rollup(cold, "BTCUSDT")->size());
  }
}
BENCHMARK(BM_ColdRollup)->Unit(benchmark::kMillisecond);

}  // namespace
