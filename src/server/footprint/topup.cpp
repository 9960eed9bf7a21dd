/*
 * Keeps the BTCUSDT binance-usdm archives current from a background loop. Each cycle first logs
 * whether the daily kline archive has missing days. It then runs qel-klines when the last candle
 * is at least kKlinesBehindMs old. Last, it runs qel-footprint-archive when the newest dated .fpc
 * file is two or more days before yesterday. The tools are started through the ToolRunner, and
 * their outcome is only logged. Exceptions from a cycle are caught and logged, then the loop
 * sleeps kTopupPeriod, or stops when a supplied sleep hook returns false.
 */
#include "server/footprint/topup.h"

#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/civil_time.h"
#include "core/timeframe.h"
#include "core/wide.h"
#include "platform/child/child.h"
#include "server/footprint/whole_number.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"
#include "server/log/log.h"

namespace qel::footprint {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::string_view kSymbol = "BTCUSDT";
constexpr std::string_view kVenue = "binance-usdm";

void candle_continuity(const std::filesystem::path& data_dir) {
  // The span gives the first and last candle times; none means the symbol has no kline archive.
  const auto span = history::candle_store_span(history::CandleStore(data_dir), kSymbol);
  if (!span) {
    log::warn("no kline archive: the chart has only what the recorder has captured");
    return;
  }
  const auto [first_ms, last_ms] = *span;
  // Loads daily (1440-minute) bars ending one day past the last candle, at most 70'000, and keeps
  // the day number of each.
  const auto bars = history::load_candle_bars(history::CandleStore(data_dir), kSymbol,
                                              saturating_add(last_ms, kDayMs), Timeframe{TimeUnit::Minutes, 1440},
                                              70'000);
  std::set<std::int64_t> present;
  for (const auto& bar : bars) present.insert(floor_div<std::int64_t>(bar.t, kDayMs));
  const std::int64_t first_day = floor_div<std::int64_t>(first_ms, kDayMs);
  const std::int64_t last_day = floor_div<std::int64_t>(last_ms, kDayMs);
  // The days from first_day to last_day that are not present, counted from the present days
  // alone: a damaged first record can put first_day billions of days back.
  std::uint64_t missing = 0;
  std::int64_t first_missing = 0, last_missing = 0;
  if (first_day <= last_day) {
    const auto lo = present.lower_bound(first_day);
    const auto hi = present.upper_bound(last_day);
    // span counts days inclusively, and missing subtracts the present days inside the range. For
    // example, days 100..109 with 8 present gives 2 missing.
    const auto span = static_cast<std::uint64_t>(last_day - first_day) + 1;
    missing = span - static_cast<std::uint64_t>(std::distance(lo, hi));
    if (missing > 0) {
      // Walks forward over consecutive present days from first_day and back from last_day to find
      // the outer ends of the holes. Present {100,101,104} in 100..105 gives 102 and 105.
      first_missing = first_day;
      for (auto it = lo; it != hi && *it == first_missing; ++it) ++first_missing;
      last_missing = last_day;
      for (auto it = std::make_reverse_iterator(hi); it != std::make_reverse_iterator(lo) && *it == last_missing; ++it)
        --last_missing;
    }
  }
  if (missing == 0) {
    const std::int64_t days = saturating_add(saturating_sub(last_day, first_day), 1);
    log::info("kline archive is continuous - every day present", log::field("days", days));
  } else {
    // The ends are logged as milliseconds at the start of those days.
    const std::int64_t first = saturating_mul(first_missing, kDayMs);
    const std::int64_t last = saturating_mul(last_missing, kDayMs);
    log::warn("The kline archive has holes. The chart shows a gap wherever the recorder has nothing either.",
              log::field("missing_days", missing), log::field("first", first), log::field("last", last));
  }
}

void candle_topup(const std::filesystem::path& data_dir, const std::filesystem::path& root, std::int64_t now_ms,
                  const ToolRunner& runner) {
  const auto span = history::candle_store_span(history::CandleStore(data_dir), kSymbol);
  if (!span) return;  // the archive is never created from nothing here
  const std::int64_t lag = saturating_sub(now_ms < 0 ? 0 : now_ms, span->second);
  // Nothing runs while the archive is less than kKlinesBehindMs behind; a negative clock counts as
  // 0. Hours are floored for the log.
  if (lag < kKlinesBehindMs) return;
  const std::int64_t hours = floor_div<std::int64_t>(lag, 3'600'000);
  log::warn("the kline archive is behind; topping it up so the chart has no hole in it",
            log::field("hours_behind", hours));
  const std::vector<std::string> args = {"--data-dir", data_dir.string(), "--symbol", std::string(kSymbol)};
  // Runs from the root with the data dir and symbol; the cycle goes on only after the runner
  // returns a status.
  auto status = runner(root / "target/release/qel-klines", args, root);
  // Three outcomes are logged: the tool could not be run, it ended without success, or it
  // succeeded. The archive is never touched here otherwise.
  if (!status) {
    log::warn("could not run qel-klines; the chart keeps whatever the archive already had",
              log::field("err", status.error()));
  } else if (!status->success()) {
    log::warn("qel-klines exited without compiling", log::field("status", child_status_text(*status)));
  } else {
    log::info("kline archive topped up");
  }
}

void footprint_topup(const std::filesystem::path& data_dir, const std::filesystem::path& root, std::int64_t now_ms,
                     const ToolRunner& runner) {
  // The folder comes from building the path of a file named "x" and taking its parent, so it
  // follows fpc_path's layout.
  const std::filesystem::path folder = fpc_path(data_dir, kVenue, kSymbol, "x").parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A missing or unreadable folder ends this step silently, and so does an error part-way through
  // the listing.
  if (ec) return;
  std::optional<std::string> newest;
  std::vector<std::string> not_dates;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    auto stem = fpc_stem(*it);
    if (!stem) continue;
    if (!fpc_stem_day(*stem)) {
      not_dates.push_back(*stem);
      continue;
    }
    // The newest stem is picked by string order, not by parsed day. This matches day order when
    // the stems share one fixed-width form.
    if (!newest || *stem >= *newest) newest = *stem;
  }
  if (!not_dates.empty()) {
    // Sorted so the warning lists the stems in a stable order.
    std::sort(not_dates.begin(), not_dates.end());
    log::warn("footprint archive files whose names are not dates were passed over",
              log::field("stems", fmt::format("{}", fmt::join(not_dates, ", "))));
  }
  if (!newest) return;
  const std::int64_t newest_day = *fpc_stem_day(*newest);
  // Day number of yesterday; a negative clock gives -1.
  const std::int64_t yesterday = now_ms < 0 ? -1 : floor_div<std::int64_t>(now_ms, kDayMs) - 1;
  const std::int64_t gap = saturating_sub(yesterday, newest_day);
  if (gap < 2) return;  // yesterday alone may still be missing
  // The tool starts the day after the newest file. Newest day 100 with yesterday 103 gives gap 3
  // and from is day 101 as a civil date.
  const std::string from = format_civil_date(days_to_civil(newest_day + 1));
  log::warn("the footprint archive is behind; building the missing days from the vendor's daily trades",
            log::field("days_behind", gap), log::field("from", from));
  const std::vector<std::string> args = {"--data-dir", data_dir.string(), "--venue", std::string(kVenue), "--from",
                                         from};
  // Runs from the root like qel-klines, passing the venue and the first missing day.
  auto status = runner(root / "target/release/qel-footprint-archive", args, root);
  if (!status) {
    log::warn("could not run qel-footprint-archive; profiles over the missing days are kline reconstructions",
              log::field("err", status.error()));
  } else if (!status->success()) {
    log::warn("qel-footprint-archive exited without finishing", log::field("status", child_status_text(*status)));
  } else {
    log::info("footprint archive topped up");
  }
}

}  // namespace

// An exit code takes precedence over a signal; a status with neither gives fixed text.
std::string child_status_text(const ChildStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "unknown status";
}

Expected<ChildStatus, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd) {
  // The tool may run for hours: it gets the standard streams and none of the server's own
  // descriptors, whether or not they carry a close-on-exec mark yet.
  auto child = platform::spawn_child(platform::ChildCommand{.program = program,
                                                            .args = args,
                                                            .cwd = cwd,
                                                            .in = platform::ChildStream::Inherit,
                                                            .out = platform::ChildStream::Null,
                                                            .err = platform::ChildStream::Null});
  // Both a failed spawn and a failed wait come back as error text.
  if (!child) return unexpected(std::move(child.error()));
  auto status = child->wait();
  if (!status) return unexpected(std::move(status.error()));
  return ChildStatus{.code = status->code, .signal = status->signal};
}

std::optional<std::string> fpc_stem(const std::filesystem::directory_entry& entry) {
  // Names that are not valid text are read with replacement characters; they can only end in
  // ".fpc" when those five bytes are intact.
  const std::string name = entry.path().filename().string();
  constexpr std::string_view kEnd = ".fpc";
  // A name shorter than ".fpc" or not ending in it gives none; "a.fpc" gives "a".
  if (name.size() < kEnd.size() || name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
    return std::nullopt;
  return name.substr(0, name.size() - kEnd.size());
}

// Splits on the first two dashes, and the third part takes the rest. Each part is then read by
// whole_number.
std::optional<std::int64_t> fpc_stem_day(const std::string& stem) {
  std::string_view parts[3];
  std::string_view rest = stem;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dash = rest.find('-');
    // Fewer than two dashes gives none.
    if (dash == std::string_view::npos && i < 2) return std::nullopt;
    parts[i] = rest.substr(0, dash);
    rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
  }
  auto year = whole_number<std::int64_t>(parts[0]);
  auto month = whole_number<std::uint32_t>(parts[1]);
  auto day = whole_number<std::uint32_t>(parts[2]);
  if (!year || !month || !day) return std::nullopt;
  // Far beyond any calendar the archive can hold: refused rather than overflowed.
  if (*year > 1'000'000'000 || *year < -1'000'000'000) return std::nullopt;
  return civil_to_days(*year, *month, *day);
}

void topup_cycle(const std::filesystem::path& data_dir, const std::filesystem::path& root, std::int64_t now_ms,
                 const ToolRunner& runner) {
  // The continuity report runs first, then the kline top-up, then the footprint top-up, each
  // reading the archives afresh.
  candle_continuity(data_dir);
  candle_topup(data_dir, root, now_ms, runner);
  footprint_topup(data_dir, root, now_ms, runner);
}

void archive_topup(const std::filesystem::path& data_dir, const std::filesystem::path& root, TopupHooks hooks) {
  for (;;) {
    try {
      topup_cycle(data_dir, root, hooks.now_ms(), hooks.runner);
    } catch (const std::exception& e) {
      log::warn("archive top-up cycle failed", log::field("err", std::string(e.what())));
    } catch (...) {
      log::warn("archive top-up cycle failed");
    }
    if (hooks.sleep) {
      // A sleep hook that returns false ends the task. Without a hook the thread sleeps the full
      // period and the loop never ends.
      if (!hooks.sleep(kTopupPeriod)) return;
    } else {
      std::this_thread::sleep_for(kTopupPeriod);
    }
  }
}

void archive_topup_task(const std::filesystem::path& data_dir, const std::filesystem::path& root,
                        std::function<bool(std::chrono::seconds)> sleep) {
  // Only sleep is set, and now_ms and runner keep TopupHooks' own defaults.
  TopupHooks hooks;
  hooks.sleep = std::move(sleep);
  archive_topup(data_dir, root, std::move(hooks));
}

}  // namespace qel::footprint
