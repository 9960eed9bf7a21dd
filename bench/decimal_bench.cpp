// Decimal parsing and printing: ns per value, heap allocations per value, and the ratio of
// parse_decimal_1e9 to std::from_chars on an integer of the same digits, measured in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "core/decimal.h"

// Every heap allocation of the process is counted.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr std::size_t kValues = 4096;

struct Inputs {
  std::vector<std::string> decimals;  // "65432.15", "0.00123", "-12.5" ...
  std::vector<std::string> integers;  // the same digits without the point
  std::vector<qel::Decimal> values;
};

// Trade prices and sizes as venues send them: 1 to 6 whole digits, 0 to 9 fractional digits.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kValues; ++i) {
      const int whole_digits = 1 + static_cast<int>(rng() % 6);
      const int frac_digits = static_cast<int>(rng() % 10);
      std::string whole, frac;
      for (int k = 0; k < whole_digits; ++k) whole.push_back(static_cast<char>('0' + (k == 0 && whole_digits > 1 ? 1 + rng() % 9 : rng() % 10)));
      for (int k = 0; k < frac_digits; ++k) frac.push_back(static_cast<char>('0' + rng() % 10));
      const bool negative = rng() % 8 == 0;
      std::string text = (negative ? "-" : "") + whole + (frac.empty() ? "" : "." + frac);
      r.decimals.push_back(text);
      r.integers.push_back((negative ? "-" : "") + whole + frac);
      r.values.push_back(*qel::parse_decimal_1e9(text));
    }
    return r;
  }();
  return in;
}

void set_counters(benchmark::State& state, std::uint64_t allocations) {
  const double ops = static_cast<double>(state.iterations()) * kValues;
  state.counters["ns_per_op"] =
      benchmark::Counter(static_cast<double>(kValues),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / ops;
  if (allocations != 0) state.SkipWithError("heap allocation on the measured path");
}

void BM_parse_decimal_1e9(benchmark::State& state) {
  const auto& in = inputs();
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& text : in.decimals) {
      auto r = qel::parse_decimal_1e9(text);
      benchmark::DoNotOptimize(r);
    }
  }
  set_counters(state, g_allocations.load() - before);
}
BENCHMARK(BM_parse_decimal_1e9);

// Floor: the standard integer parser on the same digits without the point.
void BM_from_chars_int(benchmark::State& state) {
  const auto& in = inputs();
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& text : in.integers) {
      std::int64_t v;
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(v);
    }
  }
  set_counters(state, g_allocations.load() - before);
}
BENCHMARK(BM_from_chars_int);

void BM_format_decimal(benchmark::State& state) {
  const auto& in = inputs();
  std::string out;
  out.reserve(64);
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& v : in.values) {
      out.clear();
      qel::format_decimal(v, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  set_counters(state, g_allocations.load() - before);
}
BENCHMARK(BM_format_decimal);

// Floor: the standard integer printer on the raw 1e-9 count.
void BM_to_chars_int(benchmark::State& state) {
  const auto& in = inputs();
  char buf[32];
  std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const auto& v : in.values) {
      auto r = std::to_chars(buf, buf + sizeof buf, v.units);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(buf);
    }
  }
  set_counters(state, g_allocations.load() - before);
}
BENCHMARK(BM_to_chars_int);

// Keeps each run's time per value so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Plain runs, or the mean when repetitions are aggregated. CPU time: the machine may be
      // shared, and both sides of a ratio are single-threaded.
      const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
      if (usable && run.iterations > 0 && !run.error_occurred) {
        ns_per_op_[run.run_name.function_name] =
            run.GetAdjustedCPUTime() / static_cast<double>(kValues);  // time unit is ns
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto ratio = [&](const char* a, const char* b) {
      auto ia = ns_per_op_.find(a);
      auto ib = ns_per_op_.find(b);
      if (ia == ns_per_op_.end() || ib == ns_per_op_.end() || ib->second <= 0) return;
      std::printf("%s / %s = %.2fx (%.2f ns vs %.2f ns per value)\n", a, b, ia->second / ib->second,
                  ia->second, ib->second);
    };
    ratio("BM_parse_decimal_1e9", "BM_from_chars_int");
    ratio("BM_format_decimal", "BM_to_chars_int");
  }

 private:
  std::map<std::string, double> ns_per_op_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
