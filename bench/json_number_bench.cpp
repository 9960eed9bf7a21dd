// The double printer against bare std::to_chars of the same values, and the writer's throughput
// on a footprint-like document written straight from structs against nlohmann's dump of the
// same document. Ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/number.h"
#include "json/writer.h"

namespace {

// The fixed seed gives the same 4096 values every run, and i % 4 cycles through four shapes. Case
// 0 gives prices from 65000 to just under 65100 with nine decimals. Case 1 gives volumes from 0 to
// under 5. Case 2 gives values from 0 to 9999.9 in steps of 0.1. The default case gives values
// from 0 to under 0.001.
std::vector<double> sample_values() {
  std::mt19937_64 rng(42);
  std::vector<double> v;
  v.reserve(4096);
  for (int i = 0; i < 4096; ++i) {
    switch (i % 4) {
      case 0: v.push_back(static_cast<double>(65000000000000 + (rng() % 100000000000)) / 1e9); break;  // prices
      case 1: v.push_back(static_cast<double>(rng() % 5000000000) / 1e9); break;                       // volumes
      case 2: v.push_back(static_cast<double>(rng() % 100000) / 10.0); break;                          // row prices
      default: v.push_back(std::ldexp(static_cast<double>(rng() >> 11), -53) * 1e-3); break;           // full digits
    }
  }
  return v;
}

// Computed once, so both benchmarks over this set read the same vector.
const std::vector<double>& values() {
  static const std::vector<double> v = sample_values();
  return v;
}

// Doubles with all seventeen digits and exponents from 1e-12 to 1e20: the general path.
const std::vector<double>& full_values() {
  // Shifting right by 11 keeps 53 random bits, and ldexp by -53 scales them into [0, 1). rng() %
  // 33 - 12 picks a power of ten: remainder 0 gives 1e-12 and remainder 32 gives 1e20.
  static const std::vector<double> v = [] {
    std::mt19937_64 rng(43);
    std::vector<double> out;
    for (int i = 0; i < 4096; ++i) {
      double unit = std::ldexp(static_cast<double>(rng() >> 11), -53);
      out.push_back(unit * std::pow(10.0, static_cast<int>(rng() % 33) - 12));
    }
    return out;
  }();
  return v;
}

// std::to_chars without a format writes the shortest form that reads back to the same double.
// Items processed is iterations times the vector length, so results are per value.
void to_chars_loop(benchmark::State& state, const std::vector<double>& vals) {
  char buf[64];
  for (auto _ : state) {
    for (double d : vals) {
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      benchmark::DoNotOptimize(r.ptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vals.size()));
}

// The buffer is cleared before each value, so every call writes one number into an empty string.
// The reserve keeps the string from growing inside the timed loop.
void write_double_loop(benchmark::State& state, const std::vector<double>& vals) {
  std::string out;
  out.reserve(64);
  for (auto _ : state) {
    for (double d : vals) {
      out.clear();
      qel::write_double(out, d, qel::ExponentStyle::Short);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vals.size()));
}

void BM_ToChars(benchmark::State& state) { to_chars_loop(state, values()); }
BENCHMARK(BM_ToChars);
void BM_WriteDouble(benchmark::State& state) { write_double_loop(state, values()); }
BENCHMARK(BM_WriteDouble);
void BM_ToCharsFullDigits(benchmark::State& state) { to_chars_loop(state, full_values()); }
BENCHMARK(BM_ToCharsFullDigits);
void BM_WriteDoubleFullDigits(benchmark::State& state) { write_double_loop(state, full_values()); }
BENCHMARK(BM_WriteDoubleFullDigits);

// buy is empty unless set, and only a set buy produces the imb key in either document form.
struct Level {
  double p, b, a;
  std::optional<bool> buy;
};
struct Bar {
  std::int64_t t;
  double o, h, l, c;
  std::uint32_t trades;
  double volume, delta;
  std::vector<Level> levels;
};

// Seed 7 makes the 1500 bars identical on every run. Each bar has 40 levels, 60000 in all. Only b
// and a are random, each from 0 to under 3. Levels with k % 7 == 0 (k = 0, 7, 14, 21, 28, 35) get
// buy, which is 6 of 40 per bar.
std::vector<Bar> sample_bars() {
  std::mt19937_64 rng(7);
  std::vector<Bar> bars(1500);
  for (std::size_t i = 0; i < bars.size(); ++i) {
    Bar& b = bars[i];
    b.t = 1700000000 + static_cast<std::int64_t>(i) * 60;
    b.o = 65000.1; b.h = 65031.7; b.l = 64990.2; b.c = 65012.4;
    b.trades = 1234;
    b.volume = 153.123456789; b.delta = -12.5;
    for (int k = 0; k < 40; ++k) {
      Level l{64990.0 + k, static_cast<double>(rng() % 3000000000) / 1e9,
              static_cast<double>(rng() % 3000000000) / 1e9, std::nullopt};
      if (k % 7 == 0) l.buy = true;
      b.levels.push_back(l);
    }
  }
  return bars;
}

const std::vector<Bar>& bars() {
  static const std::vector<Bar> b = sample_bars();
  return b;
}

// Writes fields in a fixed order straight from the structs. bars_dom builds the same keys and
// values, so the writer and dump benchmarks serialise the same content.
void write_bars(qel::JsonWriter& w) {
  w.begin_object();
  w.field("instrument", "binance-usdm:BTCUSDT");
  w.field("native_tick", 0.1);
  w.key("bars");
  w.begin_array();
  for (const Bar& b : bars()) {
    w.begin_object();
    w.field("t", b.t);
    w.field("o", b.o);
    w.field("h", b.h);
    w.field("l", b.l);
    w.field("c", b.c);
    w.field("trades", b.trades);
    w.field("volume", b.volume);
    w.field("delta", b.delta);
    w.key("levels");
    w.begin_array();
    for (const Level& l : b.levels) {
      w.begin_object();
      w.field("p", l.p);
      w.field("b", l.b);
      w.field("a", l.a);
      if (l.buy) w.field("imb", "buy");
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Built once, outside any timed loop, and shared by BM_WriterDom and BM_NlohmannDump.
const qel::Json& bars_dom() {
  static const qel::Json dom = [] {
    qel::Json doc = qel::Json::object();
    doc["instrument"] = "binance-usdm:BTCUSDT";
    doc["native_tick"] = 0.1;
    qel::Json list = qel::Json::array();
    for (const Bar& b : bars()) {
      qel::Json bar = {{"t", b.t}, {"o", b.o}, {"h", b.h}, {"l", b.l}, {"c", b.c},
                       {"trades", b.trades}, {"volume", b.volume}, {"delta", b.delta}};
      qel::Json levels = qel::Json::array();
      for (const Level& l : b.levels) {
        qel::Json level = {{"p", l.p}, {"b", l.b}, {"a", l.a}};
        if (l.buy) level["imb"] = "buy";
        levels.push_back(std::move(level));
      }
      bar["levels"] = std::move(levels);
      list.push_back(std::move(bar));
    }
    doc["bars"] = std::move(list);
    return doc;
  }();
  return dom;
}

// A new writer is made on the cleared string each iteration, so the string's earlier capacity is
// reused. The size read after the loop is the last document's length.
void BM_WriterStructs(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    qel::JsonWriter w(out);
    write_bars(w);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriterStructs)->Unit(benchmark::kMillisecond);

// Serialises the prebuilt tree with the library writer. Comparing this with BM_WriterStructs shows
// the cost of walking a tree instead of structs.
void BM_WriterDom(benchmark::State& state) {
  const qel::Json& dom = bars_dom();
  std::string out;
  for (auto _ : state) {
    out.clear();
    qel::write_json(out, dom);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_WriterDom)->Unit(benchmark::kMillisecond);

// dump returns a new string each iteration, so its allocation is part of the timed cost.
void BM_NlohmannDump(benchmark::State& state) {
  const qel::Json& dom = bars_dom();
  std::string out;
  for (auto _ : state) {
    out = dom.dump();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

// Keeps each run's figures so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      ns_per_iter[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                        (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_iter;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns_per_iter;
  // n is 4096. full_values also holds 4096 values, so the same n divides both per-value lines.
  const double n = static_cast<double>(values().size());
  // The ratio is printer time over to_chars time, so a value above 1 means the printer is slower.
  if (t.count("BM_ToChars") && t.count("BM_WriteDouble")) {
    std::printf("double printer, price/volume mix: %.1f ns/value, bare std::to_chars %.1f ns/value, "
                "ratio %.2fx\n",
                t["BM_WriteDouble"] / n, t["BM_ToChars"] / n, t["BM_WriteDouble"] / t["BM_ToChars"]);
  }
  if (t.count("BM_ToCharsFullDigits") && t.count("BM_WriteDoubleFullDigits")) {
    std::printf("double printer, full-digit doubles: %.1f ns/value, bare std::to_chars %.1f ns/value, "
                "ratio %.2fx\n",
                t["BM_WriteDoubleFullDigits"] / n, t["BM_ToCharsFullDigits"] / n,
                t["BM_WriteDoubleFullDigits"] / t["BM_ToCharsFullDigits"]);
  }
  // The benchmarks' output strings are local to them, so the document is written once more here
  // only to learn its size.
  if (t.count("BM_WriterStructs") && t.count("BM_NlohmannDump")) {
    std::string out;
    qel::JsonWriter w(out);
    write_bars(w);
    const double mb = static_cast<double>(out.size()) / 1e6;
    // The structs figure is nlohmann time divided by structs time. A value above 1 means the
    // struct writer is faster.
    std::printf("writer: structs %.0f MB/s, document %.0f MB/s, nlohmann dump %.0f MB/s "
                "(structs %.2fx nlohmann) on a %.1f MB footprint-like document\n",
                mb / (t["BM_WriterStructs"] / 1e9), mb / (t["BM_WriterDom"] / 1e9),
                mb / (t["BM_NlohmannDump"] / 1e9), t["BM_NlohmannDump"] / t["BM_WriterStructs"], mb);
  }
  benchmark::Shutdown();
  return 0;
}
