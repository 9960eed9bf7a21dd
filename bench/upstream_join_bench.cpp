// The footprint join as the data-server layer runs it once both answers are in: both bodies
// read into spans, the live bars put over the history's window, merged by time and the reply
// written by copying spans. The floor is a plain copy of the same bytes (both bodies, memcpy)
// into a buffer that is written for the first time, as the reply's buffer is. The reply is
// drained chunk by chunk when it is streamed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include <memory>

#include "json/writer.h"
#include "server/http/runtime.h"
#include "server/own/blocking.h"
#include "server/upstream/join.h"
#include "support/run_async.h"

namespace qel::upstream {
namespace {

constexpr std::size_t kHistoryBars = 5000;
constexpr std::size_t kLiveBars = 500;
constexpr std::int64_t kStart = 1'700'000'000;

// One footprint bar with its price levels, about 4 KB of JSON (5,000 of them are about 20 MB).
void write_bar(JsonWriter& w, std::int64_t t, std::mt19937_64& rng) {
  w.begin_object();
  w.field("t", t);
  const double open = 65000.0 + static_cast<double>(rng() % 4000) / 10.0;
  w.field("o", open);
  w.field("h", open + 25.5);
  w.field("l", open - 19.5);
  w.field("c", open + 3.25);
  w.field("v", static_cast<double>(rng() % 1'000'000) / 1000.0);
  w.field("delta", static_cast<double>(static_cast<std::int64_t>(rng() % 20'000) - 10'000) / 1000.0);
  w.field("trades", static_cast<std::int64_t>(rng() % 5000));
  w.key("levels");
  w.begin_array();
  for (int i = 0; i < 110; ++i) {
    w.begin_object();
    w.field("p", open - 20.0 + i * 0.5);
    w.field("b", static_cast<double>(rng() % 100'000) / 1000.0);
    w.field("a", static_cast<double>(rng() % 100'000) / 1000.0);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string answer(std::size_t bars, std::int64_t first_t, std::string_view source, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("instrument");
  w.begin_object();
  w.field("venue", "binance-usdm");
  w.field("symbol", "BTCUSDT");
  w.end_object();
  w.field("native_tick", 0.1);
  w.field("display_tick", 0.5);
  w.field("aggregation", 5);
  w.field("source", source);
  w.key("bars");
  w.begin_array();
  for (std::size_t i = 0; i < bars; ++i) write_bar(w, first_t + static_cast<std::int64_t>(i) * 60, rng);
  w.end_array();
  w.end_object();
  return out;
}

const std::string& history() {
  static const std::string s = answer(kHistoryBars, kStart, "cloud", 1);
  return s;
}
// The newest 500 minutes, overlapping the history's last 250 bars.
const std::string& live() {
  static const std::string s =
      answer(kLiveBars, kStart + static_cast<std::int64_t>(kHistoryBars - kLiveBars / 2) * 60, "live", 2);
  return s;
}

void BM_FloorCopyBothBodies(benchmark::State& state) {
  const std::size_t total = history().size() + live().size();  // generated before timing
  for (auto _ : state) {
    std::unique_ptr<char[]> out(new char[total]);
    std::memcpy(out.get(), history().data(), history().size());
    std::memcpy(out.get() + history().size(), live().data(), live().size());
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["history_MB"] = static_cast<double>(history().size()) / 1e6;
}
BENCHMARK(BM_FloorCopyBothBodies)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reply's bytes as a client receives them: whole, or chunk by chunk as they are written.
std::size_t drain(http::Response& r, boost::asio::io_context& io) {
  if (!r.is_streamed()) return r.body.size();
  return test::run_async(io, [](http::Response& res) -> boost::asio::awaitable<std::size_t> {
    std::size_t n = 0;
    while (auto chunk = co_await res.stream()) {
      benchmark::DoNotOptimize(chunk->data());
      n += chunk->size();
    }
    co_return n;
  }(r));
}

// `parts` 1: one pass on this thread; more: the history's rows read in parts on the blocking
// pool, as the server does.
void join_case(benchmark::State& state, std::size_t parts) {
  benchmark::DoNotOptimize(history().size() + live().size());  // generated before timing
  boost::asio::io_context io;
  auto side_by_side = [](std::vector<std::function<void()>>& jobs) { own::run_side_by_side(jobs); };
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();  // the bodies as the HTTP client hands them over
    std::string local_body = live();
    std::string server_body = history();
    state.ResumeTiming();
    Collected local = collect_body_text(200, std::move(local_body));
    Collected server = parts > 1 ? collect_body_text(200, std::move(server_body), parts, side_by_side)
                                 : collect_body_text(200, std::move(server_body));
    http::Response r = decide_footprint_join(std::move(local), std::move(server));
    bytes = drain(r, io);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (history().size() + live().size())));
  state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_JoinLiveAndHistory(benchmark::State& state) { join_case(state, 1); }
BENCHMARK(BM_JoinLiveAndHistory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinLiveAndHistoryInParts(benchmark::State& state) { join_case(state, http::usable_cores()); }
BENCHMARK(BM_JoinLiveAndHistoryInParts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the join's time goes: the one validating pass over the history's bytes.
void BM_ReadHistorySpans(benchmark::State& state) {
  benchmark::DoNotOptimize(history().size());
  for (auto _ : state) {
    auto spans = read_json_spans(history(), "bars");
    benchmark::DoNotOptimize(spans->elements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * history().size()));
}
BENCHMARK(BM_ReadHistorySpans)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pass in parts side by side on the blocking pool, as the server reads a long history.
void BM_ReadHistorySpansInParts(benchmark::State& state) {
  benchmark::DoNotOptimize(history().size());
  auto side_by_side = [](std::vector<std::function<void()>>& jobs) { own::run_side_by_side(jobs); };
  for (auto _ : state) {
    auto spans = read_json_spans(history(), "bars", static_cast<std::size_t>(state.range(0)), side_by_side);
    benchmark::DoNotOptimize(spans->elements.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * history().size()));
}
BENCHMARK(BM_ReadHistorySpansInParts)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qel::upstream
