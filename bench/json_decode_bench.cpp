// Typed decoding of a venue trade frame straight into a struct, against the strict document
// reader and nlohmann's parser on the same text, plus the document reader on a footprint-like
// document. Ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

struct TradeRow {
  std::string s;
  std::uint64_t t = 0;
  std::string p;
  std::string q;
  bool m = false;
};
// Maps each JSON key of the trade object to a member pointer of TradeRow. kFrame's data object
// also carries e, E, a, f, l and T, for which this spec names no field.
constexpr auto json_record(qel::JsonType<TradeRow>) {
  return qel::json_record_spec("TradeRow", qel::json_required("s", &TradeRow::s),
                               qel::json_required("t", &TradeRow::t), qel::json_required("p", &TradeRow::p),
                               qel::json_required("q", &TradeRow::q), qel::json_required("m", &TradeRow::m));
}
struct Frame {
  std::string stream;
  TradeRow data;
};
// The data field is itself a TradeRow, so decoding a Frame goes through the TradeRow spec above
// for the nested object.
constexpr auto json_record(qel::JsonType<Frame>) {
  return qel::json_record_spec("Frame", qel::json_required("stream", &Frame::stream),
                               qel::json_required("data", &Frame::data));
}

// One frame shared by the typed, document and nlohmann benchmarks, so the three timings are taken
// on identical bytes.
const std::string kFrame =
    R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":1700000000123,"a":2098765432,)"
    R"("s":"BTCUSDT","p":"65012.40","q":"0.153","f":3456789012,"l":3456789015,"T":1700000000120,)"
    R"("t":3456789015,"m":true}})";

// Each iteration decodes the whole frame into a fresh Frame. DoNotOptimize keeps the result from
// being discarded. Bytes processed is iterations times the frame length, so the console shows
// throughput.
void BM_DecodeFrameTyped(benchmark::State& state) {
  for (auto _ : state) {
    auto f = qel::decode_json<Frame>(kFrame);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrame.size()));
}
BENCHMARK(BM_DecodeFrameTyped);

// Same text through the document reader with no target struct. This shows what the typed path
// saves over building a generic tree.
void BM_ReadFrameDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto j = qel::read_json(kFrame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrame.size()));
}
BENCHMARK(BM_ReadFrameDocument);

void BM_NlohmannParseFrame(benchmark::State& state) {
  for (auto _ : state) {
    auto j = qel::Json::parse(kFrame);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrame.size()));
}
BENCHMARK(BM_NlohmannParseFrame);

// Built on the first call and kept in a function-local static, so later calls return the same
// string. 1000 bars of 40 levels give 40000 level objects.
const std::string& footprint_text() {
  static const std::string text = [] {
    std::string out;
    qel::JsonWriter w(out);
    w.begin_object();
    w.key("bars");
    w.begin_array();
    // Bar i gets t = 1700000000 + 60*i, so bar 1 is 1700000060.
    for (int i = 0; i < 1000; ++i) {
      w.begin_object();
      w.field("t", 1700000000 + i * 60);
      w.field("o", 65000.1);
      w.field("volume", 153.123456789);
      w.key("levels");
      w.begin_array();
      // Level k has p = 64990 + k and b = 0.001*k. That gives p from 64990 to 65029 and b from 0
      // to 0.039.
      for (int k = 0; k < 40; ++k) {
        w.begin_object();
        w.field("p", 64990.0 + k);
        w.field("b", 0.001 * k);
        w.field("a", 1.25);
        w.end_object();
      }
      w.end_array();
      w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
  }();
  return text;
}

void BM_ReadFootprintDocument(benchmark::State& state) {
  for (auto _ : state) {
    auto j = qel::read_json(footprint_text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(footprint_text().size()));
}
BENCHMARK(BM_ReadFootprintDocument)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseFootprint(benchmark::State& state) {
  for (auto _ : state) {
    auto j = qel::Json::parse(footprint_text());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(footprint_text().size()));
}
BENCHMARK(BM_NlohmannParseFootprint)->Unit(benchmark::kMillisecond);

// Captures each benchmark's per-iteration real time, keyed by name, while still printing the
// normal console table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Only plain iteration runs are stored; aggregate rows such as mean or median are skipped. A
      // later run with the same name overwrites the earlier value.
      if (r.run_type != Run::RT_Iteration) continue;
      // Millisecond benchmarks are scaled to nanoseconds, so every stored value is in ns. For
      // example, 2.5 ms is stored as 2.5e6. Any unit other than milliseconds is stored unscaled.
      ns[r.benchmark_name()] = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.ns;
  // The speedup is nlohmann time over typed time. With 900 ns against 300 ns it prints 3.00x.
  if (t.count("BM_DecodeFrameTyped") && t.count("BM_NlohmannParseFrame")) {
    std::printf("trade frame: typed decode %.0f ns, document %.0f ns, nlohmann parse %.0f ns "
                "(typed %.2fx faster than nlohmann)\n",
                t["BM_DecodeFrameTyped"], t["BM_ReadFrameDocument"], t["BM_NlohmannParseFrame"],
                t["BM_NlohmannParseFrame"] / t["BM_DecodeFrameTyped"]);
  }
  if (t.count("BM_ReadFootprintDocument") && t.count("BM_NlohmannParseFootprint")) {
    // Throughput in MB/s is mb divided by seconds, where seconds is stored ns / 1e9. A 4 MB
    // document read in 8e6 ns is 4 / 0.008 = 500 MB/s.
    const double mb = static_cast<double>(footprint_text().size()) / 1e6;
    std::printf("footprint document (%.1f MB): strict reader %.0f MB/s, nlohmann parse %.0f MB/s\n", mb,
                mb / (t["BM_ReadFootprintDocument"] / 1e9), mb / (t["BM_NlohmannParseFootprint"] / 1e9));
  }
  benchmark::Shutdown();
  return 0;
}
