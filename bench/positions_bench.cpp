// The trading routes over a grown history: a 100,000-line position journal (1,000 positions)
// and 365 decision day files of 200 lines. GET and POST /api/positions and GET /api/trades run
// through the router and the trading layer. Each has a floor from the same run: reading the
// same files and parsing every line with the strict JSON reader, nothing else. The liquidation
// and stop arithmetic of the sizing route is timed per call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "analysis/risk/liquidation.h"
#include "core/civil_time.h"
#include "json/reader.h"
#include "server/positions/book.h"
#include "server/positions/routes.h"
#include "server/positions/trades.h"
#include "server/own/blocking.h"
#include "server/router/router.h"
#include "server/tenant/tenant.h"
#include "store/file_io.h"

namespace qel::positions {
namespace {

namespace fs = std::filesystem;

// The journal holds kPositions × kEventsEach = 100,000 lines, and the BM_Floor checks below
// compare line counts against that product.
constexpr int kPositions = 1000;
constexpr int kEventsEach = 100;  // opened, 60 fills, 39 reductions
constexpr int kDays = 365;
constexpr int kDecisionsPerDay = 200;
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kFirstDay = 19'700;  // 2023-12-09

// Builds journal line `round` of position `p`. at_ms grows by 1,000,000 ms per round and by 1 ms
// per position, so lines written round by round come out in strictly increasing time order. For
// example, round 2 of position 5 lands 2,000,005 ms after the first day's start.
std::string event_line(int round, int p) {
  // Ids run from pos-100000 to pos-100999, all of the same length; BM_PostPositions builds the
  // same ids.
  const std::string id = "pos-" + std::to_string(100000 + p);
  const std::int64_t at = (kFirstDay * kDayMs) + static_cast<std::int64_t>(round) * kPositions * 1000 + p;
  const std::string head = R"({"position_id":")" + id + R"(","at_ms":)" + std::to_string(at);
  if (round == 0) {
    // Odd positions open short and even ones long.
    return head + R"(,"kind":"opened","instrument":"BTC-USDT","direction":")" + (p % 2 ? "short" : "long") +
           R"(","attempt":"first","stop":)" + std::to_string(60000 + p) + ".5}";
  }
  // Prices stay in 64000.25–65999.25. For example, round 1 of position 0 gives 64037.25.
  const std::string price = std::to_string(64000 + (round * 37 + p) % 2000) + ".25";
  if (round <= 60) {
    return head + R"(,"kind":"filled","price":)" + price + R"(,"qty":0.01,"source":"venue","order_id":"o-)" +
           std::to_string(round) + "\"}";
  }
  // Rounds 61 to 99 fall through to here, and round % 5 spreads them over five level ids, L0 to
  // L4.
  return head + R"(,"kind":"reduced","price":)" + price + R"(,"qty":0.01,"level_id":"L)" +
         std::to_string(round % 5) + R"(","reason":"take profit","source":"operator"})";
}

std::string decision_line(int day, int i) {
  // Lines are 400,000 ms apart, so the 200 lines of a day end 80,000,000 ms in, inside the
  // 86,400,000 ms day.
  const std::int64_t at = (kFirstDay + day) * kDayMs + static_cast<std::int64_t>(i) * 400'000;
  return R"({"at":)" + std::to_string(at) +
         R"(,"actor":"operator","kind":"manual-order","summary":"The order was accepted by the venue.",)"
         R"("reasoning":["A buy order on BTC-USDT at 65000.5 for 1200 USDT after leverage."],)"
         R"("context":{"side":")" +
         (i % 3 ? "buy" : "sell") +
         R"(","price":65000.5,"notional":1200,"reduce_only":false,"sent":true,"outcome":"The order was accepted by the venue."}})";
}

struct Fixture {
  // The process id in the folder name keeps concurrent runs from sharing files.
  fs::path dir = fs::temp_directory_path() / ("qel-positions-bench-" + std::to_string(getpid()));
  // The "anonymous" tenant here must match the CurrentTenant{"anonymous"} the TradesPart and
  // TradesJob benchmarks open.
  fs::path tenant_dir = dir / "data" / "tenants" / "anonymous";
  std::vector<fs::path> day_files;
  http::Handler router;
  // The clock is pinned to the start of the day after the last decision file, so route answers
  // don't depend on the wall clock.
  std::int64_t now_ms = (kFirstDay + kDays) * kDayMs;

  Fixture() {
    // Clears anything left by an earlier process that had the same pid.
    fs::remove_all(dir);
    fs::create_directories(tenant_dir / "decisions");
    {
      std::ofstream out(tenant_dir / "positions.jsonl", std::ios::binary);
      for (int round = 0; round < kEventsEach; ++round) {
        for (int p = 0; p < kPositions; ++p) out << event_line(round, p) << '\n';
      }
    }
    for (int day = 0; day < kDays; ++day) {
      // Each day file is named after its civil date, computed from the day count.
      const fs::path file = tenant_dir / "decisions" / (format_civil_date(days_to_civil(kFirstDay + day)) + ".jsonl");
      std::ofstream out(file, std::ios::binary);
      for (int i = 0; i < kDecisionsPerDay; ++i) out << decision_line(day, i) << '\n';
      day_files.push_back(file);
    }
    auto state = std::make_shared<TradingState>();
    state->data_dir = dir / "data";
    state->config_dir = dir / "config";
    state->risk_brackets_path = dir / "reference" / "binance-brackets.json";
    // Captures `this`. This is workable because the fixture lives in a function-local static and
    // is never moved.
    state->now_ms = [this] { return now_ms; };
    router::Router r;
    // The trading routes are added behind tenant::require_local_trading, so requests go through
    // that guard as they would in the server.
    r.merge(trading_routes(state), tenant::require_local_trading);
    router = r.build();
  }
  ~Fixture() { fs::remove_all(dir); }
};

// Built on first use by whichever benchmark runs first, and removed by its destructor at exit.
Fixture& fx() {
  static Fixture f;
  return f;
}

// CPU time of the whole process (every thread: the request's and the blocking pool's), so that a
// ratio is not thrown off by other work of a busy machine between the threads' turns.
double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  // Seconds and nanoseconds are folded into one millisecond figure.
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Reports the process CPU per iteration as the counter "process_cpu_ms".
class ProcessCpu {
 public:
  // Sampling starts at construction, before the timed loop. The counter therefore also includes
  // setup done outside the loop, such as the first build of the fixture.
  explicit ProcessCpu(benchmark::State& state) : state_(state), start_(process_cpu_ms()) {}
  ~ProcessCpu() {
    // Clamped to at least 1, so a run that recorded no iterations divides by one instead of zero.
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
    state_.counters["process_cpu_ms"] = (process_cpu_ms() - start_) / iterations;
  }

 private:
  benchmark::State& state_;
  double start_;
};

// Runs one request to completion on the calling thread. A fresh io_context is used per call, and
// run() returns only once the router's coroutine, and any work it resumes on that context, has
// finished.
http::Response call(http::Request& req) {
  boost::asio::io_context ioc;
  std::optional<http::Response> out;
  boost::asio::co_spawn(
      ioc, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await fx().router(req)); }, boost::asio::detached);
  ioc.run();
  return std::move(*out);
}

// Reads the file and parses every non-blank line with the strict reader.
std::size_t read_and_parse(const fs::path& file) {
  auto text = store_detail::read_whole_file(file);
  // An unreadable file counts as zero lines, which trips the caller's line-count check.
  if (!text) return 0;
  std::size_t parsed = 0;
  for_each_line(*text, [&](std::string_view line) {
    // Skips blank lines, such as an empty piece after the final newline, so they are not counted
    // as parse failures.
    if (line.empty()) return;
    auto v = read_json(line);
    // Only lines that parse are counted.
    parsed += v.has_value();
    benchmark::DoNotOptimize(v);
  });
  return parsed;
}

void BM_FloorReadAndParseJournal(benchmark::State& state) {
  ProcessCpu cpu(state);
  const fs::path journal = fx().tenant_dir / "positions.jsonl";
  for (auto _ : state) {
    if (read_and_parse(journal) < kPositions * kEventsEach) state.SkipWithError("journal lines missing");
  }
}
BENCHMARK(BM_FloorReadAndParseJournal)->Unit(benchmark::kMillisecond);

void BM_GetPositions(benchmark::State& state) {
  ProcessCpu cpu(state);
  for (auto _ : state) {
    http::Request req("GET", "/api/positions");
    http::Response r = call(req);
    // rfind at position 0 acts as a prefix test on the body.
    if (r.status != 200 || r.body.rfind(R"({"readable":true)", 0) != 0) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetPositions)->Unit(benchmark::kMillisecond);

void BM_PostPositions(benchmark::State& state) {
  ProcessCpu cpu(state);
  int n = 0;
  for (auto _ : state) {
    http::Request req("POST", "/api/positions");
    req.headers().add("Content-Type", "application/json");
    // n % kPositions cycles through the 1,000 ids, so the 1,001st request targets pos-100000
    // again.
    req.set_body(R"({"position_id":"pos-)" + std::to_string(100000 + (n++ % kPositions)) +
                 R"(","kind":"stop-moved","stop":61000.5,"reason":"trail"})");
    http::Response r = call(req);
    if (r.status != 200) state.SkipWithError(r.body.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PostPositions)->Unit(benchmark::kMillisecond);

void BM_FloorReadAndParseJournalAndDecisions(benchmark::State& state) {
  ProcessCpu cpu(state);
  const fs::path journal = fx().tenant_dir / "positions.jsonl";
  for (auto _ : state) {
    std::size_t lines = read_and_parse(journal);
    for (const fs::path& day : fx().day_files) lines += read_and_parse(day);
    // Expects 100,000 journal lines plus 365 × 200 = 73,000 decision lines, 173,000 in all.
    if (lines < kPositions * kEventsEach + kDays * kDecisionsPerDay) state.SkipWithError("lines missing");
  }
}
BENCHMARK(BM_FloorReadAndParseJournalAndDecisions)->Unit(benchmark::kMillisecond);

void BM_GetTrades(benchmark::State& state) {
  ProcessCpu cpu(state);
  for (auto _ : state) {
    http::Request req("GET", "/api/trades");
    http::Response r = call(req);
    if (r.status != 200 || r.body.find(R"("positions_readable":true)") == std::string::npos)
      state.SkipWithError(r.body.substr(0, 200).c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_GetTrades)->Unit(benchmark::kMillisecond);

// The two halves of the trades job, without the router and the blocking pool.
void BM_TradesPartOrderRows(benchmark::State& state) {
  const TenantStore ts = open_tenant(fx().dir / "data", CurrentTenant{"anonymous"});
  for (auto _ : state) {
    auto rows = read_order_rows(ts);
    // One row is expected per decision line, exactly 73,000.
    if (rows.size() != kDays * kDecisionsPerDay) state.SkipWithError("rows missing");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_TradesPartOrderRows)->Unit(benchmark::kMillisecond);

void BM_TradesPartBook(benchmark::State& state) {
  const TenantStore ts = open_tenant(fx().dir / "data", CurrentTenant{"anonymous"});
  for (auto _ : state) {
    auto book = read_position_book(ts);
    if (!book) state.SkipWithError("book unreadable");
    benchmark::DoNotOptimize(book);
  }
}
BENCHMARK(BM_TradesPartBook)->Unit(benchmark::kMillisecond);

void BM_TradesJob(benchmark::State& state) {
  const TenantStore ts = open_tenant(fx().dir / "data", CurrentTenant{"anonymous"});
  for (auto _ : state) {
    // Uses the fixture's pinned clock, so the job sees the same time as the route.
    auto answer = trades_summary_job(ts, CurrentTenant{"anonymous"}, fx().now_ms);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_TradesJob)->Unit(benchmark::kMillisecond);

// Runs the same job as BM_TradesJob but through own::run_blocking. The gap between the two is the
// cost of handing work to the blocking pool and resuming on the io_context.
void BM_TradesJobOnPool(benchmark::State& state) {
  const TenantStore ts = open_tenant(fx().dir / "data", CurrentTenant{"anonymous"});
  for (auto _ : state) {
    boost::asio::io_context ioc;
    std::size_t size = 0;
    boost::asio::co_spawn(
        ioc,
        [&]() -> boost::asio::awaitable<void> {
          TradesJob job{ts, CurrentTenant{"anonymous"}, fx().now_ms};
          auto answer = co_await own::run_blocking(std::move(job));
          // An empty answer records size 0 rather than failing the run.
          size = answer ? answer->size() : 0;
        },
        boost::asio::detached);
    ioc.run();
    benchmark::DoNotOptimize(size);
  }
}
BENCHMARK(BM_TradesJobOnPool)->Unit(benchmark::kMillisecond);

// ---- Sizing arithmetic

risk::RiskBracketTable two_tiers() {
  // Amounts are fixed point scaled by risk::kOne, so 4 * one / 1000 stands for 0.004.
  risk::RiskBracketTable t;
  // The chained assignment sets all three text fields to "unknown".
  t.symbol = t.fetched_utc = t.source = "unknown";
  const i128 one = risk::kOne;
  t.tiers.push_back(risk::RiskTier{1, 0, 50000 * one, 4 * one / 1000, 0, 1, 125});
  t.tiers.push_back(risk::RiskTier{2, 50000 * one, 600000 * one, 5 * one / 1000, 50 * one, 1, 100});
  return t;
}

void BM_LiquidationPrice(benchmark::State& state) {
  const risk::RiskBracketTable table = two_tiers();
  std::uint32_t lev = 1;
  for (auto _ : state) {
    // The position is rebuilt inside the loop so each call sees the new leverage.
    risk::SizingPosition pos{100000 * risk::kOne, Decimal{100000 * 1'000'000'000LL}, lev, risk::Side::Long};
    // Leverage cycles through 1, 2, …, 90, then back to 1.
    lev = lev % 90 + 1;
    auto f = risk::liquidation_price(pos, table, 7 * risk::kOne / 10);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_LiquidationPrice)->Unit(benchmark::kNanosecond);

void BM_StopDistanceFraction(benchmark::State& state) {
  const risk::RiskBracketTable table = two_tiers();
  risk::SizingPosition pos{10000 * risk::kOne, Decimal{100000 * 1'000'000'000LL}, 10, risk::Side::Long};
  // Computed once outside the loop, so only stop_distance_fraction is timed.
  const risk::SizingFigures f = risk::liquidation_price(pos, table, 7 * risk::kOne / 10).value();
  std::int64_t stop = 92000 * 1'000'000'000LL;
  for (auto _ : state) {
    auto check = risk::stop_distance_fraction(f, pos.entry, risk::Side::Long, Decimal{stop});
    // Moving the stop by one unit per call keeps the input from being identical on every
    // iteration.
    stop += 1;
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_StopDistanceFraction)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace qel::positions
