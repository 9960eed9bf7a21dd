// Command line of the capture generator.
#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

#include "capture/capture.h"
#include "ingest/conversions.h"
#include "ingest/feeds.h"

namespace qel::capture {
namespace {

// Printed alone for --help or -h, and after the message of every usage error.
constexpr std::string_view kUsage =
    "usage: qel-capture --data-dir DIR [options]\n"
    "Writes recorder-style trade captures raw/<venue>/<symbol>/trades/YYYY-MM-DD/HH.jsonl.gz.\n"
    "  --venues LIST        comma-separated venue names (default: all sixteen feeds)\n"
    "  --start TIME         UTC start, 2024-01-02T03:00:00Z or seconds since 1970 (default 0)\n"
    "  --duration SECONDS   length of the capture (default 3600)\n"
    "  --rate N             mean trades per second per venue (default 10)\n"
    "  --seed N             random seed; the same seed writes the same files (default 1)\n"
    "  --non-trade SHARE    share of frames that carry no trades, 0..1 (default 0.02)\n"
    "  --late SHARE         share of trades received more than 60 s late, 0..1 (default 0)\n"
    "  --member-lines N     lines per gzip member (default 1000)\n"
    "  --append             add members to existing hour files instead of replacing them\n"
    "  --expect FILE        also write the encoded trades, one tab-separated line each\n";

template <class T>
bool number(std::string_view text, T& out) {
  // Parses an integer of type T from the whole text: the end-pointer check refuses trailing
  // characters such as "12x", and from_chars refuses empty text, values out of range for T, and a
  // minus sign when T is unsigned.
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool share(std::string_view text, double& out) {
  // Accepts a fraction from 0 to 1 inclusive; a value that compares false both ways, such as NaN,
  // is refused.
  return read_float_text(text, out) && out >= 0 && out <= 1;
}

}  // namespace

// Parses argv into CaptureOptions and then runs write_capture. Returns 0 after help or a written
// capture, 2 after any usage error, and 1 when writing fails.
int capture_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CaptureOptions o;
  o.keep_trades = false;  // the expectation list, when asked for, is written as it grows
  auto usage = [&](std::string_view problem) {
    err << "qel-capture: " << problem << "\n" << kUsage;
    return 2;
  };
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out << kUsage;
      return 0;
    }
    if (arg == "--append") {
      o.append = true;
      continue;
    }
    // Every option except --help and --append takes the next argument as its value, even one that
    // starts with dashes, so such an option in last place is a usage error.
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view v = argv[++i];
    if (arg == "--data-dir") {
      if (v.empty()) return usage("--data-dir is empty");
      o.data_dir = std::string(v);
      have_dir = true;
    } else if (arg == "--venues") {
      // A repeated --venues replaces the earlier list. The value is split on commas, and each name
      // must map to a venue that has a feed. A trailing comma leaves an empty remainder, which
      // ends the loop, so it is accepted.
      o.venues.clear();
      while (!v.empty()) {
        std::size_t comma = v.find(',');
        std::string_view name = v.substr(0, comma);
        auto venue = venue_from_name(name);
        if (!venue || !find_venue_feed(*venue)) return usage("unknown venue \"" + std::string(name) + "\"");
        o.venues.push_back(*venue);
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      }
      // This is reached when the value itself is empty, because the loop then never runs.
      if (o.venues.empty()) return usage("--venues names no venue");
    } else if (arg == "--start") {
      std::int64_t secs;
      // A plain integer counts seconds since 1970, so 3600 becomes 3,600,000,000,000 ns. Any other
      // text is read as ISO-8601 in milliseconds and scaled by 1e6. An overflow of int64
      // nanoseconds is reported and never wrapped.
      if (number(v, secs)) {
        if (__builtin_mul_overflow(secs, std::int64_t{1'000'000'000}, &o.start_ns))
          return usage("--start is out of range");
      } else {
        auto ms = parse_iso8601_ms(v);
        if (!ms || __builtin_mul_overflow(*ms, std::int64_t{1'000'000}, &o.start_ns))
          return usage("--start is not a time: " + std::string(v));
      }
    } else if (arg == "--duration") {
      std::int64_t secs;
      // The cap of 366 days (31,622,400 s) keeps secs × 1e9 inside int64, so the multiplication
      // below needs no overflow check.
      if (!number(v, secs) || secs <= 0 || secs > 366LL * 86'400) return usage("--duration must be 1..31622400 seconds");
      o.duration_ns = secs * 1'000'000'000;
    } else if (arg == "--rate") {
      // The negated comparison also refuses NaN, which fails every comparison.
      if (!read_float_text(v, o.trades_per_second) || !(o.trades_per_second > 0) ||
          o.trades_per_second > 1e6)
        return usage("--rate must be a number above 0 and at most 1000000");
    } else if (arg == "--seed") {
      if (!number(v, o.seed)) return usage("--seed must be an unsigned integer");
    } else if (arg == "--non-trade") {
      if (!share(v, o.non_trade_share)) return usage("--non-trade must be a share from 0 to 1");
    } else if (arg == "--late") {
      if (!share(v, o.late_share)) return usage("--late must be a share from 0 to 1");
    } else if (arg == "--member-lines") {
      if (!number(v, o.lines_per_member) || o.lines_per_member == 0)
        return usage("--member-lines must be a positive integer");
    } else if (arg == "--expect") {
      // The path is not checked here; write_capture opens it.
      o.expect_path = std::string(v);
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (!have_dir) return usage("--data-dir is required");
  std::int64_t end_ns;
  // Rejects a start and a duration whose sum, the end of the capture, would overflow int64.
  if (__builtin_add_overflow(o.start_ns, o.duration_ns, &end_ns))
    return usage("--start plus --duration is out of range");
  auto r = write_capture(o);
  if (!r) {
    err << "qel-capture: " << r.error() << "\n";
    return 1;
  }
  out << "wrote " << r->lines << " lines, " << r->trade_count << " trades in " << r->files.size()
      << " files\n";
  return 0;
}

}  // namespace qel::capture
