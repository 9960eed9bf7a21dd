// Writing a footprint answer: the typed document written field by field, against the same
// document built as a document-model value and written (the floor, same run).
#include <benchmark/benchmark.h>

#include <random>

#include "analysis/footprint/doc.h"
#include "json/writer.h"

namespace qel {
namespace {

// Builds a fixed set of one-minute live bars from seeded random trades, then times three steps
// over them at one and ten rows: building the footprint export, writing the typed document field
// by field, and the floor of turning the same document into a document-model value and writing
// that. The typed and floor cases build their document before the timed loop.
std::vector<LiveBar> minute_bars(std::size_t n) {
  std::mt19937_64 rng(5);
  const Instrument ins = *make_instrument(Venue::BinanceUsdm, "BTCUSDT");
  BarAccumulator acc = new_bar_accumulator(60);
  std::int64_t t = 1'700'000'000'000'000'000;
  // 200 fills 300,000,000 apart span 60,000,000,000, so the fill count tracks n bars when t counts
  // nanoseconds.
  for (std::size_t i = 0; i < n * 200; ++i) {
    t += 300'000'000;
    // The step is 10,000,000 units, which is 0.01 at 1e-9 per unit, so prices run from 65000 to
    // 65039.99.
    const Decimal price{65000'000000000 + static_cast<std::int64_t>(rng() % 4000) * 10'000'000};
    const Decimal size{static_cast<std::int64_t>(rng() % 2'000'000'000)};
    accumulate_fill(acc, TradeFill{t, price, size, static_cast<TradeAggressor>(rng() % 3)}, ins);
  }
  return accumulated_bars(acc);
}

const std::vector<LiveBar>& bars() {
  // Static, so the fills are generated once and shared by every case.
  static const std::vector<LiveBar> b = minute_bars(20000);
  return b;
}

void BM_BuildExport(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(build_footprint_export(bars(), static_cast<std::uint32_t>(state.range(0))));
}
BENCHMARK(BM_BuildExport)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_WriteTyped(benchmark::State& state) {
  const FootprintDoc doc = build_footprint_export(bars(), static_cast<std::uint32_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    write_footprint(out, doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  // Each iteration writes the same document, so the last size times iterations gives the
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteTyped)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_FloorDomBuildAndWrite(benchmark::State& state) {
  const FootprintDoc doc = build_footprint_export(bars(), static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    std::string out;
    write_json(out, doc.to_json());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FloorDomBuildAndWrite)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qel
