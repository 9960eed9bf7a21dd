/*
 * Exercises the archive top-up: `topup_cycle` reads the one-minute candle file and the footprint
 * archive directory under `data()`, logs how continuous and how far behind each is, and runs the
 * archiver tools found under `root()/target/release` with `root()` as their working directory. The
 * stub tools from `write_archiver_stub` record their working directory and arguments, which
 * `archiver_calls` reads back, and exit with the status given to them. `spawn_and_wait` is also
 * checked on its own for what the child inherits, `fpc_stem` and `fpc_stem_day` by tables, and
 * `archive_topup` through injected clock, runner and sleep hooks.
 */
#include "server/footprint/topup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/civil_time.h"
#include "core/wide.h"
#include "server/fpc/archive.h"
#include "server/history/candles.h"
#include "support/footprint_log_sink.h"
#include "support/footprint_stubs.h"
#include "support/klines_writer.h"

namespace qel::footprint {
namespace {

using testing::archiver_calls;
using testing::write_archiver_stub;

// Milliseconds in a day; all times here are epoch milliseconds, so a day number times kDay is that
// day's midnight.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kToday = 20'000;  // a day number

// Two temporary trees: `data()` holds the candle file and the footprint archive, and `root()` is
// where tools are looked up and where they run.
class Topup : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return tmp_.path() / "data"; }
  std::filesystem::path root() const { return tmp_.path() / "root"; }
  void SetUp() override {
    std::filesystem::create_directories(data());
    std::filesystem::create_directories(root());
  }
  // Rewrites the BTCUSDT candle file with one record per open time (milliseconds), all other
  // fields fixed; a later call replaces the earlier records.
  void candles(const std::vector<std::int64_t>& open_ms) {
    std::vector<test::KlineRecord> recs;
    for (auto t : open_ms) recs.push_back(test::KlineRecord{t, 1, 2, 0.5, 1.5, 3, 0.5, 7});
    test::write_klines_file(history::candle_file_path(data(), "BTCUSDT"), recs);
  }
  // The directory is the parent of what `fpc_path` returns for any date, so only the file name
  // given here decides the stem that is read.
  void fpc(const std::string& name) {
    const auto dir = fpc_path(data(), "binance-usdm", "BTCUSDT", "x").parent_path();
    std::filesystem::create_directories(dir);
    std::ofstream(dir / name) << "x";
  }
  // Clearing first makes the returned lines exactly this cycle's log.
  std::vector<std::string> cycle(std::int64_t now_ms) {
    log_.clear();
    topup_cycle(data(), root(), now_ms, spawn_and_wait);
    return log_.lines();
  }
  // The expected record of one klines run: the working directory, then each argument on its own
  // line.
  std::string klines_call() const {
    return "cwd=" + root().string() + "\narg=--data-dir\narg=" + data().string() + "\narg=--symbol\narg=BTCUSDT\n";
  }
  std::string footprint_call(const std::string& from) const {
    return "cwd=" + root().string() + "\narg=--data-dir\narg=" + data().string() +
           "\narg=--venue\narg=binance-usdm\narg=--from\narg=" + from + "\n";
  }

  testing::FootprintTempDir tmp_;
  testing::KeptLog log_;
};

// A tool runs for hours: it must not hold the server's descriptors (a connection accepted a
// moment before its close-on-exec mark is set, a file another thread is reading) all that time.
TEST_F(Topup, ToolsInheritOnlyTheStandardStreams) {
  // Descriptor 200 must be free, then gets a copy of a descriptor opened without close-on-exec, so
  // only `spawn_and_wait` itself can keep it out of the child.
  const int held = 200;
  ASSERT_EQ(::fcntl(held, F_GETFD), -1) << "descriptor " << held << " is already in use";
  const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec mark
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, held), held);
  ::close(fd);
  const auto program = root() / "target" / "release" / "qel-klines";
  std::filesystem::create_directories(program.parent_path());
  const auto seen = root() / "seen";
  // The script writes "open" or "closed" for descriptor 0 and for `held`, as seen through /proc in
  // the child.
  std::ofstream(program) << "#!/bin/sh\n"
                         << "for n in 0 " << held << "; do if [ -e /proc/$$/fd/$n ]; then echo \"$n open\"; "
                         << "else echo \"$n closed\"; fi; done > '" << seen.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto status = spawn_and_wait(program, {}, root());
  ::close(held);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  std::ifstream in(seen);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "0 open\n" + std::to_string(held) + " closed\n");
}

// The server ignores SIGPIPE; a tool that writes into a closed pipe must still end as tools do.
TEST_F(Topup, ToolsGetSigpipeBackAtItsDefault) {
  const auto program = root() / "target" / "release" / "qel-klines";
  std::filesystem::create_directories(program.parent_path());
  const auto seen = root() / "seen";
  std::ofstream(program) << "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status > '" << seen.string() << "'\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // An ignored SIGPIPE survives exec, so without a reset in `spawn_and_wait` the child would still
  // ignore it; the old action is restored right after the spawn.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  auto status = spawn_and_wait(program, {}, root());
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->success());
  std::ifstream in(seen);
  std::string label, mask;
  in >> label >> mask;
  ASSERT_EQ(label, "SigIgn:");
  // SigIgn is a hex mask with signal n at bit n-1; on Linux SIGPIPE is 13, so the bit tested is
  // 0x1000.
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << mask;
}

// With no candle file there is nothing to measure, so only the warning is logged and the tool
// never runs.
TEST_F(Topup, NothingArchivedLogsOnlyTheMissingKlines) {
  write_archiver_stub(root(), "qel-klines", 0);
  EXPECT_EQ(cycle(kToday * kDay),
            std::vector<std::string>{"WARN no kline archive: the chart has only what the recorder has captured"});
  EXPECT_TRUE(archiver_calls(root(), "qel-klines").empty());
}

TEST_F(Topup, KlinesRunAtNineteenHoursBehindNotBefore) {
  write_archiver_stub(root(), "qel-klines", 0);
  // The last candle opens at 01:00 of kToday; at 18 h 59 min behind nothing runs, and at exactly
  // 19 h (68,400,000 ms) the tool runs once.
  const std::int64_t last = kToday * kDay + 3'600'000;
  candles({last - 60'000, last});
  const std::int64_t h19 = 19 * 3'600'000;
  // Each cycle reads the daily bars through a fresh store, so the hourly rollup is built (and
  // logged) once per cycle: nothing is shared with the server's own candle store.
  const std::string rollup = "INFO hourly rollup built symbol=BTCUSDT minutes=2 hours=2";
  EXPECT_EQ(cycle(last + h19 - 60'000),
            (std::vector<std::string>{rollup, "INFO kline archive is continuous - every day present days=1"}));
  EXPECT_TRUE(archiver_calls(root(), "qel-klines").empty());

  EXPECT_EQ(cycle(last + h19), (std::vector<std::string>{
                                   rollup,
                                   "INFO kline archive is continuous - every day present days=1",
                                   "WARN the kline archive is behind; topping it up so the chart has no hole in it "
                                   "hours_behind=19",
                                   "INFO kline archive topped up",
                               }));
  EXPECT_EQ(archiver_calls(root(), "qel-klines"), std::vector<std::string>{klines_call()});
}

TEST_F(Topup, FailingKlinesToolIsReportedAndTriedAgainNextCycle) {
  write_archiver_stub(root(), "qel-klines", 1);
  candles({kToday * kDay});
  // 50 h plus 5 ms behind the only candle logs hours_behind=50, so the count is in whole hours; a
  // failed run leaves no state behind, so each cycle tries again and two cycles make two calls.
  const std::int64_t now = kToday * kDay + 50 * 3'600'000 + 5;
  for (int i = 0; i < 2; ++i) {
    const auto lines = cycle(now);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "INFO hourly rollup built symbol=BTCUSDT minutes=1 hours=1");
    EXPECT_EQ(lines[2], "WARN the kline archive is behind; topping it up so the chart has no hole in it hours_behind=50");
    EXPECT_EQ(lines[3], "WARN qel-klines exited without compiling status=exit status: 1");
  }
  EXPECT_EQ(archiver_calls(root(), "qel-klines").size(), 2u);
}

TEST_F(Topup, MissingToolIsACouldNotRun) {
  candles({kToday * kDay});
  // No stub is written, so the spawn itself fails and the fourth line carries the system error
  // text.
  const auto lines = cycle(kToday * kDay + 30 * 3'600'000);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[3].starts_with("WARN could not run qel-klines; the chart keeps whatever the archive already had "
                                   "err=No such file or directory"))
      << lines[3];
}

TEST_F(Topup, HolesAreCountedBetweenFirstAndLastDay) {
  // Candles fall on days 100, 101 (twice) and 103, so only day 102 is missing; first and last are
  // the midnights of the missing days in milliseconds.
  candles({100 * kDay + 5 * 60'000, 101 * kDay, 101 * kDay + 60'000, 103 * kDay + 120'000});
  const auto lines = cycle(103 * kDay + 3'600'000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "WARN The kline archive has holes. The chart shows a gap wherever the recorder has nothing "
                      "either. missing_days=1 first=" +
                          std::to_string(102 * kDay) + " last=" + std::to_string(102 * kDay));

  // Days 100 and 104 alone leave 101 through 103 missing, three days.
  candles({100 * kDay, 104 * kDay});
  const auto two = cycle(104 * kDay);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_TRUE(two[1].ends_with("missing_days=3 first=" + std::to_string(101 * kDay) +
                               " last=" + std::to_string(103 * kDay)))
      << two[1];
}

// A damaged first record far in the past spans some 46 billion days: the holes are counted
// without visiting every day, so the cycle (and the top-ups after it) is not held up for hours.
TEST_F(Topup, HolesOfAHugeSpanAreCountedAtOnce) {
  // floor_div rounds toward negative infinity, so first_day is the day holding the bogus open
  // time; the missing count is every day from first_day to 101 inclusive minus the three days
  // present.
  const std::int64_t bogus = -4'000'000'000'000'000'000;
  candles({bogus, 100 * kDay, 101 * kDay});
  const std::int64_t first_day = floor_div<std::int64_t>(bogus, kDay);
  auto done = std::make_shared<std::atomic<bool>>(false);
  log_.clear();
  // The cycle runs on a detached thread so a slow count fails on the deadline instead of hanging
  // the suite; the paths are captured by value and `done` through a shared pointer, since the
  // thread may outlive the test.
  std::thread([data = data(), root = root(), done] {
    topup_cycle(data, root, 101 * kDay + 3'600'000, spawn_and_wait);
    done->store(true);
  }).detach();
  // Polls up to 1000 times at 10 ms, about 10 s in all.
  for (int i = 0; i < 1000 && !done->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done->load()) << "the continuity check did not finish in 10 s";
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "WARN The kline archive has holes. The chart shows a gap wherever the recorder has "
                         "nothing either. missing_days=" +
                             std::to_string(101 - first_day + 1 - 3) + " first=" +
                             std::to_string((first_day + 1) * kDay) + " last=" + std::to_string(99 * kDay));
}

TEST_F(Topup, FootprintDaysBehindByGap) {
  write_archiver_stub(root(), "qel-footprint-archive", 0);
  // The newest archived day is three days before today, so days_behind is 2 and the build starts
  // at the day after the newest.
  const std::string two_ago = format_civil_date(days_to_civil(kToday - 2));
  const std::string three_ago = format_civil_date(days_to_civil(kToday - 3));
  fpc(three_ago + ".fpc");
  const std::int64_t now = kToday * kDay + 1000;
  EXPECT_EQ(cycle(now), (std::vector<std::string>{
                            "WARN no kline archive: the chart has only what the recorder has captured",
                            "WARN the footprint archive is behind; building the missing days from the vendor's daily "
                            "trades days_behind=2 from=" + two_ago,
                            "INFO footprint archive topped up",
                        }));
  EXPECT_EQ(archiver_calls(root(), "qel-footprint-archive"), std::vector<std::string>{footprint_call(two_ago)});

  // Behind by one day starts no build: the cycle logs only the kline warning and the call count
  // stays at one.
  fpc(two_ago + ".fpc");  // one day missing (yesterday) is tolerated
  EXPECT_EQ(cycle(now).size(), 1u);
  EXPECT_EQ(archiver_calls(root(), "qel-footprint-archive").size(), 1u);
}

TEST_F(Topup, NewestDayIsTheGreatestDateStem) {
  write_archiver_stub(root(), "qel-footprint-archive", 3);
  // Only a lowercase ".fpc" suffix counts, so the newest day is 2024-05-03 and on 2024-05-10
  // days_behind is 10 - 3 - 1 = 6.
  fpc("2024-05-01.fpc");
  fpc("2024-05-03.fpc");
  fpc("2024-05-09.txt");
  fpc("2024-05-07.FPC");
  const std::int64_t now = civil_to_days(2024, 5, 10) * kDay;
  const auto lines = cycle(now);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "WARN the footprint archive is behind; building the missing days from the vendor's daily "
                      "trades days_behind=6 from=2024-05-04");
  EXPECT_EQ(lines[2], "WARN qel-footprint-archive exited without finishing status=exit status: 3");
}

TEST_F(Topup, StemsThatAreNotDatesDoNotStopTheTopUp) {
  // "latest" sorts above every date; it is named once and passed over.
  write_archiver_stub(root(), "qel-footprint-archive", 0);
  // The stems "" and "latest" are not dates; they are listed once, sorted, and the newest real
  // date still drives the build.
  fpc("2024-05-03.fpc");
  fpc("latest.fpc");
  fpc(".fpc");
  const auto lines = cycle(civil_to_days(2024, 5, 10) * kDay);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "WARN footprint archive files whose names are not dates were passed over stems=, latest");
  EXPECT_EQ(lines[2], "WARN the footprint archive is behind; building the missing days from the vendor's daily "
                      "trades days_behind=6 from=2024-05-04");
  EXPECT_EQ(archiver_calls(root(), "qel-footprint-archive").size(), 1u);
}

// A stem is read as year-month-day with trailing text after the day allowed; fewer than three
// parts, a non-digit part or an out-of-range month gives no day.
TEST(FpcStemDay, Table) {
  struct Case {
    const char* stem;
    std::optional<std::int64_t> day;
  };
  const Case cases[] = {
      {"2024-05-03", civil_to_days(2024, 5, 3)},
      {"2024-05-03-part2", civil_to_days(2024, 5, 3)},
      {"+2024-+5-3", civil_to_days(2024, 5, 3)},
      {"1970-01-01", 0},
      {"2024-05", std::nullopt},
      {"2024-05-", std::nullopt},
      {"latest", std::nullopt},
      {"2024-05-x3", std::nullopt},
      {"2024-99999999999-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(fpc_stem_day(c.stem), c.day) << c.stem;
}

// Only a name ending exactly in ".fpc" has a stem, which can be empty; ".FPC", ".fpc.gz" and a
// bare name have none.
TEST(FpcStem, NamesEndingInFpc) {
  testing::FootprintTempDir tmp;
  for (const char* n : {"2024-05-03.fpc", ".fpc", "a.fpc.gz", "b.FPC", "c"}) std::ofstream(tmp.path() / n) << "x";
  std::map<std::string, std::optional<std::string>> got;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) got[e.path().filename().string()] = fpc_stem(e);
  EXPECT_EQ(got["2024-05-03.fpc"], "2024-05-03");
  EXPECT_EQ(got[".fpc"], "");
  EXPECT_EQ(got["a.fpc.gz"], std::nullopt);
  EXPECT_EQ(got["b.FPC"], std::nullopt);
  EXPECT_EQ(got["c"], std::nullopt);
}

// Each sleep records its length, moves the clock on a day and returns whether to go on, so exactly
// two cycles run.
TEST_F(Topup, LoopSleepsSixHoursBetweenCyclesAndUsesTheClockEachTime) {
  candles({kToday * kDay});
  std::vector<std::string> programs;
  std::vector<std::chrono::seconds> sleeps;
  std::int64_t now = kToday * kDay + 3'600'000;
  TopupHooks hooks;
  hooks.now_ms = [&] { return now; };
  hooks.runner = [&](const std::filesystem::path& p, const std::vector<std::string>&, const std::filesystem::path&)
      -> Expected<ChildStatus, std::string> {
    programs.push_back(p.filename().string());
    return ChildStatus{0, std::nullopt};
  };
  hooks.sleep = [&](std::chrono::seconds s) {
    sleeps.push_back(s);
    // The first cycle is one hour after the only candle and runs nothing; the second is 25 h
    // behind and runs qel-klines.
    now += 24 * 3'600'000;  // the next cycle sees a day later
    return sleeps.size() < 2;
  };
  archive_topup(data(), root(), hooks);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(21600), std::chrono::seconds(21600)}));
  EXPECT_EQ(programs, std::vector<std::string>{"qel-klines"});  // only the second cycle is behind
}

}  // namespace
}  // namespace qel::footprint
