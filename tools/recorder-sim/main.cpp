// Recorder simulator: every second it appends one gzip member of the last second's trades to
// the current hour's capture file of a few venues, as the recorder does, so that a server
// started beside it shows live footprint bars. Stops on SIGINT/SIGTERM or after --seconds.
#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "ingest/conversions.h"

namespace {

// Set only by on_signal; the loop tests it after each sleep, so a signal ends the run within about
// one second, after the current write.
std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

constexpr const char* kUsage =
    "usage: qel-recorder-sim --data-dir DIR [--venues a,b,...] [--rate N] [--seconds N] [--backfill SECONDS]\n"
    "Appends current trades of binance-usdm and a few other venues to the capture files every second.\n";

// Splits on commas, keeping every name venue_from_name accepts; any rejected name clears ok, and
// the caller then refuses the whole list. An empty list or "a,,b" passes an empty name to
// venue_from_name.
std::vector<qel::Venue> parse_venues(const std::string& list, bool& ok) {
  std::vector<qel::Venue> out;
  std::size_t start = 0;
  ok = true;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto v = qel::venue_from_name(name))
      out.push_back(*v);
    else
      ok = false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  qel::capture::CaptureOptions options;
  options.venues = {qel::Venue::BinanceUsdm, qel::Venue::BybitLinear, qel::Venue::Okx, qel::Venue::Bitget};
  options.trades_per_second = 5;
  options.append = true;
  options.lines_per_member = 100000;
  // -1 runs until a signal; N >= 0 makes N+1 passes: the backfill at n=0, then N one-second
  // appends.
  long long seconds = -1;
  long long backfill = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument; if none is left it prints usage and exits with 2 rather than
    // throwing.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (arg == "--data-dir") {
        options.data_dir = value();
      } else if (arg == "--venues") {
        bool ok = false;
        options.venues = parse_venues(value(), ok);
        if (!ok) throw std::invalid_argument("venue");
      } else if (arg == "--rate") {
        // std::stod and std::stoll throw on text with no leading number, and the catch below turns
        // that into exit code 2; trailing text such as "5x" is accepted as 5.
        options.trades_per_second = std::stod(value());
      } else if (arg == "--seconds") {
        seconds = std::stoll(value());
      } else if (arg == "--backfill") {
        backfill = std::stoll(value());
      } else if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        throw std::invalid_argument(arg);
      }
    } catch (const std::exception&) {
      std::cerr << "qel-recorder-sim: bad argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (options.data_dir.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // A few minutes of history first, so the first chart has bars.
  std::int64_t until = now_ns();
  // With the default of 120, the first pass covers the last two minutes; a backfill of 0 or less
  // makes that pass write nothing.
  options.start_ns = until - backfill * 1'000'000'000LL;
  std::uint64_t seed = static_cast<std::uint64_t>(until);
  for (long long n = 0; !g_stop && (seconds < 0 || n <= seconds); ++n) {
    options.duration_ns = until - options.start_ns;
    // Incremented every pass so each second's member is generated from a different seed.
    options.seed = ++seed;
    // Zero or negative windows, from a clock that did not advance or went back, are skipped, but
    // start_ns still moves to until.
    if (options.duration_ns > 0) {
      auto written = qel::capture::write_capture(options);
      if (!written) {
        std::cerr << "qel-recorder-sim: " << written.error() << "\n";
        return 1;
      }
    }
    // Each window starts where the previous ended, so members cover adjacent intervals; a window
    // spans the sleep plus the write time, slightly over one second.
    options.start_ns = until;
    if (seconds >= 0 && n == seconds) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    until = now_ns();
  }
  return 0;
}
