/*
 * Tests of the candle store. A fixture gives each test its own directory, a store over it and a
 * log capture. The tests check that raw candle files open or warn, that records decode, and what
 * the time span and the minute reads return before a bound. They also check how aggregate_candles
 * buckets candles, that every load_candle_bars path matches a slow reference built by aggregating
 * minutes, and when the hourly rollup is rebuilt and reused. Logs are compared as the slice
 * written since a saved length, so each case sees only its own lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "server/history/candles.h"
#include "server/history/log_capture.h"
#include "support/klines_writer.h"

namespace qel::history {
namespace {

namespace fs = std::filesystem;
using test::KlineRecord;
using ::testing::HasSubstr;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay0 = 1'767'225'600'000;  // a midnight UTC

// Callers pass only timeframe texts the parser accepts, since the optional is dereferenced
// unchecked.
Timeframe tf(const char* text) { return *parse_timeframe(text); }

class CandleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and sibling tests apart; remove_all first
    // clears leftovers of a crashed run before the klines subdirectory and the store are made.
    dir_ = fs::temp_directory_path() /
           ("qel_candles_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "klines");
    store_ = new_candle_store(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const char* symbol = "BTCUSDT") { return candle_file_path(dir_, symbol); }
  // Everything in the file, read straight.
  std::vector<Candle> all(const char* symbol = "BTCUSDT") {
    // Reads records 0..count, so the result is the file exactly as written, with no bound or
    // bucketing.
    auto f = open_candle_file(file(symbol));
    EXPECT_TRUE(f.has_value());
    return *read_candles(*f, 0, f->count());
  }

  fs::path dir_;
  std::shared_ptr<CandleStore> store_;
  testing::LogCapture logs_;
};

void expect_same_bars(const std::vector<Candle>& a, const std::vector<Candle>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes are compared rather than fields, so NaN fields compare equal to NaN and the check
    // stays strict on every bit; only the first differing bar is reported.
    if (std::memcmp(&a[i], &b[i], sizeof(Candle)) != 0) {
      ADD_FAILURE() << "bar " << i << " differs: t " << a[i].t << " vs " << b[i].t;
      return;
    }
  }
}

TEST_F(CandleFiles, OddFilesGiveNoCandlesAndWarnOnlyWhenPresentButUnusable) {
  struct Case {
    const char* symbol;
    std::string bytes;  // "" with missing = true: no file at all
    bool missing;
    std::uint64_t records;
    const char* warning;  // "" when nothing is logged
  };
  // A header of 32 bytes with no records; SHORT cuts it to 31 so the header read itself fails.
  std::string magic = "ZAROZO01" + std::string(24, '\0');
  const std::string ten = [] {
    std::string s;
    for (auto& r : test::minute_series(kDay0, 10)) s += test::kline_record_bytes(r);
    return s;
  }();
  // EMPTY and NONE give no candles and log nothing; SHORT and OTHER warn; TRAIL shows that 20
  // bytes short of a record after ten whole ones are ignored, leaving 10.
  const Case cases[] = {
      {"EMPTY", magic, false, 0, ""},
      {"SHORT", magic.substr(0, 31), false, 0, "err=failed to fill whole buffer"},
      {"OTHER", "DUVERU01" + std::string(24, '\0') + ten, false, 0, " is not a candle store"},
      {"TRAIL", magic + ten + std::string(20, 'x'), false, 10, ""},
      {"NONE", "", true, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    if (!c.missing) test::write_raw_file(file(c.symbol), c.bytes);
    const std::string before = logs_.text();
    auto f = try_open_candle_file(dir_, c.symbol);
    EXPECT_EQ(f ? f->count() : 0, c.records);
    EXPECT_EQ(candle_store_span(*store_, c.symbol).has_value(), c.records > 0);
    // Only the text logged by this case, from the length saved before the open.
    const std::string logged = logs_.text().substr(before.size());
    if (*c.warning) {
      EXPECT_THAT(logged, HasSubstr("candle store unreadable path=" + file(c.symbol).string()));
      EXPECT_THAT(logged, HasSubstr(c.warning));
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  // The OTHER error names the file's path.
  EXPECT_THAT(logs_.text(), HasSubstr("err=" + file("OTHER").string() + " is not a candle store"));
  EXPECT_TRUE(load_candle_bars(*store_, "EMPTY", kDay0, tf("5m"), 10).empty());
  EXPECT_TRUE(load_candle_bars(*store_, "NONE", kDay0, tf("4h"), 10).empty());
}

TEST_F(CandleFiles, RecordsDecodeAndSpanNamesFirstAndLast) {
  std::vector<KlineRecord> recs = test::minute_series(kDay0, 3);
  // The largest 32-bit count checks that trades decodes without loss into the 64-bit field.
  recs[1].trades = 0xFFFFFFFFu;
  recs[1].delta = -2.5;
  test::write_klines_file(file(), recs);
  auto got = all();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].t, kDay0 + kMin);
  EXPECT_EQ(got[1].trades, 0xFFFFFFFFull);
  EXPECT_EQ(got[1].delta, -2.5);
  EXPECT_EQ(got[2].close, recs[2].close);
  EXPECT_EQ(candle_store_span(*store_, "BTCUSDT"), std::make_pair(kDay0, kDay0 + 2 * kMin));
  auto f = open_candle_file(file());
  // From index 2 of 3 only one record is left; a start past the end gives none rather than
  // failing.
  EXPECT_EQ(read_candles(*f, 2, 10)->size(), 1u);
  EXPECT_EQ(read_candles(*f, 7, 10)->size(), 0u);
}

TEST_F(CandleFiles, MinuteCandlesBeforeABound) {
  test::write_klines_file(file(), test::minute_series(kDay0, 20));
  auto at5 = minute_candles_before(*store_, "BTCUSDT", kDay0 + 5 * kMin, 100);
  ASSERT_EQ(at5.size(), 5u);
  EXPECT_EQ(at5.back().t, kDay0 + 4 * kMin);
  // The bound is exclusive: 1 ms past minute 5 includes minute 5, so the newest two are minutes 4
  // and 5.
  auto two = minute_candles_before(*store_, "BTCUSDT", kDay0 + 5 * kMin + 1, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two.front().t, kDay0 + 4 * kMin);
  EXPECT_TRUE(minute_candles_before(*store_, "BTCUSDT", kDay0, 100).empty());
  EXPECT_TRUE(minute_candles_before(*store_, "BTCUSDT", kDay0 + kHour, 0).empty());
  // The largest bound takes every record; a limit of 0 above gives none.
  EXPECT_EQ(minute_candles_before(*store_, "BTCUSDT", std::numeric_limits<std::int64_t>::max(), 100).size(), 20u);
}

TEST(AggregateCandles, BucketsFoldHighLowCloseSumsAndSaturate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Candle> in = {
      {kDay0 + 120'000, 10, nan, 9, 10.5, 1, 0.5, std::numeric_limits<std::uint64_t>::max() - 1},
      {kDay0 + 180'000, 10.5, 101.5, nan, 11, 2, -1, 5},
      {kDay0 + 0, 7, 8, 6, 7.5, 4, 1, 1},  // an earlier bucket after a later one
      {kDay0 + 299'999, 11, 12, 8, 9, 0.5, 0.25, 0},
  };
  // At 5m all four fall in the bucket kDay0..kDay0+299999. Open and close come from the first and
  // last in input order (10 and 9). High is max(8, 101.5, 12) and low is min(9, 6, 8), with NaN
  // skipped. Volume is 1+2+4+0.5 = 7.5, and trades (max−1)+5+1+0 saturates.
  auto bars = aggregate_candles(in, tf("5m"));
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].t, kDay0);
  EXPECT_EQ(bars[0].open, 10);  // first candle of the bucket in input order
  EXPECT_EQ(bars[0].high, 101.5);
  EXPECT_EQ(bars[0].low, 6);
  EXPECT_EQ(bars[0].close, 9);
  EXPECT_EQ(bars[0].volume, 7.5);
  EXPECT_EQ(bars[0].trades, std::numeric_limits<std::uint64_t>::max());

  // At 2m the buckets 0, 120000 and 240000 come out in time order though the input is unsorted: 0
  // holds only the kDay0 candle, 120000 holds the 120000 and 180000 candles.
  auto two = aggregate_candles(in, tf("2m"));
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].t, kDay0);
  EXPECT_EQ(two[0].open, 7);
  EXPECT_EQ(two[1].t, kDay0 + 120'000);
  EXPECT_EQ(two[1].open, 10);
  EXPECT_EQ(two[1].high, 101.5);
  EXPECT_EQ(two[1].low, 9);
  EXPECT_EQ(two[2].t, kDay0 + 240'000);

  auto same = aggregate_candles(in, tf("1m"));  // unchanged, input order, no bucketing
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(same[3].t, kDay0 + 299'999);
  EXPECT_TRUE(std::isnan(same[0].high));

  // An open time of −1 ms floors to the hour before 1970, not toward zero.
  std::vector<Candle> neg = {{-1, 1, 1, 1, 1, 1, 1, 1}};
  EXPECT_EQ(aggregate_candles(neg, tf("1h"))[0].t, -kHour);
}

// The bars every path must give: each step done the slow, obvious way.
std::vector<Candle> reference_bars(const std::vector<Candle>& all, std::int64_t before_ms, const Timeframe& t,
                                   std::uint64_t n) {
  // Keeps candles strictly before the bound, aggregates them, then keeps the newest n bars.
  std::vector<Candle> before;
  for (const auto& c : all) {
    if (c.t < before_ms) before.push_back(c);
  }
  auto bars = aggregate_candles(before, t);
  if (bars.size() > n) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(n));
  return bars;
}

TEST_F(CandleFiles, BarsOfEveryPathMatchAggregatingTheMinutes) {
  // Nine days before kDay0 through two days after, plus 17 minutes, so the bounds cut inside days,
  // weeks and months.
  test::write_klines_file(file(), test::minute_series(kDay0 - 9 * 24 * kHour, 60 * 24 * 11 + 17));
  const auto every = all();
  // Bounds on the hour, mid-minute, at an odd millisecond and at the largest value.
  const std::int64_t bounds[] = {kDay0 + 3 * kHour, kDay0 + 3 * kHour + 30'000, kDay0 + 3 * kHour + 17 * kMin + 5,
                                 std::numeric_limits<std::int64_t>::max()};
  for (const char* t : {"1m", "45m", "90m", "1h", "2h", "4h", "D", "W", "M"}) {
    for (std::int64_t b : bounds) {
      for (std::uint64_t n : {1u, 400u, 70000u}) {
        SCOPED_TRACE(std::string(t) + " before " + std::to_string(b) + " n " + std::to_string(n));
        const auto want = reference_bars(every, b, tf(t), n);
        expect_same_bars(load_candle_bars(*store_, "BTCUSDT", b, tf(t), n), want);
        // Only the bars from a time on: those are the same bars.
        auto from_on = [](std::vector<Candle> bars, std::int64_t from) {
          std::erase_if(bars, [&](const Candle& c) { return c.t < from; });
          return bars;
        };
        for (std::int64_t from : {kDay0 - 4 * 24 * kHour + 7 * kMin, kDay0 - 24 * kHour, kDay0 + 2 * kHour + 30'000,
                                  kDay0 - 30 * 24 * kHour}) {
          SCOPED_TRACE("from " + std::to_string(from));
          expect_same_bars(from_on(load_candle_bars(*store_, "BTCUSDT", b, tf(t), n, from), from), from_on(want, from));
        }
      }
    }
  }
  // n of 0 gives no bars even where data exists.
  EXPECT_TRUE(load_candle_bars(*store_, "BTCUSDT", kDay0, tf("4h"), 0).empty());
}

TEST_F(CandleFiles, MinuteAndHourlyPathsReadWhatTheyShould) {
  test::write_klines_file(file(), test::minute_series(kDay0, 6 * 60));
  // 90m takes the minute path: n × 90 candles, so one bar of the newest 90 minutes.
  auto b90 = load_candle_bars(*store_, "BTCUSDT", kDay0 + 5 * kHour, tf("90m"), 1);
  ASSERT_EQ(b90.size(), 1u);
  EXPECT_EQ(b90[0].t, kDay0 + 270 * kMin);  // the 90m grid runs from 1970: 03:00, 04:30, ...
  EXPECT_EQ(b90[0].open, all()[270].open);       // 90 candles read (03:30..04:59), the older bar dropped
  EXPECT_EQ(logs_.count("hourly rollup built"), 0);
  // 2h takes the hourly path: the rollup is built once.
  auto b2h = load_candle_bars(*store_, "BTCUSDT", kDay0 + 5 * kHour, tf("2h"), 2);
  ASSERT_EQ(b2h.size(), 2u);
  EXPECT_EQ(b2h[1].t, kDay0 + 4 * kHour);
  EXPECT_EQ(b2h[1].close, all()[5 * 60 - 1].close);  // 04:00..04:59 only; the current hour is not taken
  EXPECT_EQ(logs_.count("hourly rollup built"), 1);
  // On the hour: no minutes of the current hour. At hh:00:30: the minute hh:00 alone.
  auto on = load_candle_bars(*store_, "BTCUSDT", kDay0 + 5 * kHour, tf("1h"), 100);
  EXPECT_EQ(on.back().t, kDay0 + 4 * kHour);
  // At 05:00:30 the minute 05:00 is before the bound, so one more bar appears, at 05:00, with just
  // that minute's volume.
  auto half = load_candle_bars(*store_, "BTCUSDT", kDay0 + 5 * kHour + 30'000, tf("1h"), 100);
  ASSERT_EQ(half.size(), on.size() + 1);
  EXPECT_EQ(half.back().t, kDay0 + 5 * kHour);
  EXPECT_EQ(half.back().volume, all()[5 * 60].volume);
  // A seconds timeframe reads hourly bars, each its own bucket, plus the current hour's minutes.
  auto secs = load_candle_bars(*store_, "BTCUSDT", kDay0 + 5 * kHour + 3 * kMin, tf("10s"), 100);
  // Five hourly bars (00:00..04:00) plus minutes 05:00, 05:01 and 05:02; the log count staying 1
  // shows the rollup was reused.
  ASSERT_EQ(secs.size(), 5u + 3u);
  EXPECT_EQ(secs[4].t, kDay0 + 4 * kHour);
  EXPECT_EQ(secs[5].t, kDay0 + 5 * kHour);
  EXPECT_EQ(secs[7].t, kDay0 + 5 * kHour + 2 * kMin);
  EXPECT_EQ(logs_.count("hourly rollup built"), 1);
}

TEST_F(CandleFiles, RollupIsBuiltOncePerFileStateAndPerSymbol) {
  test::write_klines_file(file(), test::minute_series(kDay0, 150));
  test::write_klines_file(file("ETHUSDT"), test::minute_series(kDay0, 61));
  auto a = hourly_rollup(*store_, "BTCUSDT");
  auto b = hourly_rollup(*store_, "BTCUSDT");
  EXPECT_EQ(a.get(), b.get());  // the same shared list
  // 150 minutes span hours 00, 01 and 02 (the last partial); 61 minutes for ETHUSDT span two
  // hours.
  EXPECT_EQ(a->size(), 3u);
  EXPECT_EQ(logs_.count("hourly rollup built"), 1);
  EXPECT_THAT(logs_.text(), HasSubstr("hourly rollup built symbol=BTCUSDT minutes=150 hours=3"));
  EXPECT_EQ(hourly_rollup(*store_, "ETHUSDT")->size(), 2u);
  EXPECT_EQ(hourly_rollup(*store_, "BTCUSDT")->size(), 3u);
  // BTCUSDT asked again after ETHUSDT is built again, as the count of 3 shows.
  EXPECT_EQ(logs_.count("hourly rollup built"), 3);
  // A missing file: an empty rollup, built (and logged) once.
  EXPECT_TRUE(hourly_rollup(*store_, "NOPE")->empty());
  EXPECT_TRUE(hourly_rollup(*store_, "NOPE")->empty());
  EXPECT_EQ(logs_.count("hourly rollup built symbol=NOPE minutes=0 hours=0"), 1);
  // A broken lock is used all the same.
  store_->rollup_cache().mark_broken();
  EXPECT_TRUE(hourly_rollup(*store_, "NOPE")->empty());
  EXPECT_EQ(logs_.count("hourly rollup built"), 4);
  rollup_warmup_task(*store_);
  EXPECT_EQ(logs_.count("hourly rollup built"), 5);
}

TEST_F(CandleFiles, RollupAfterAppendsEqualsAColdBuild) {
  auto series = test::minute_series(kDay0, 3 * 60 + 10, 7);
  std::vector<KlineRecord> first(series.begin(), series.begin() + 100);
  test::write_klines_file(file(), first);
  hourly_rollup(*store_, "BTCUSDT");
  auto cold = [&] {
    // A fresh store has no cached rollup, so this is a full build to compare against.
    CandleStore fresh(dir_);
    return *hourly_rollup(fresh, "BTCUSDT");
  };
  // Appends of one record, of a record crossing into a new hour, and of several hours at once.
  for (std::size_t upto : {101u, 102u, 120u, 121u, 150u, 3u * 60 + 10}) {
    const std::size_t from = all().size();
    test::append_klines(file(), std::vector<KlineRecord>(series.begin() + static_cast<std::ptrdiff_t>(from),
                                                         series.begin() + static_cast<std::ptrdiff_t>(upto)));
    SCOPED_TRACE(upto);
    expect_same_bars(*hourly_rollup(*store_, "BTCUSDT"), cold());
  }
  // A list a caller still holds is never changed by a later refresh.
  auto held = hourly_rollup(*store_, "BTCUSDT");
  // The copy is taken before the append, so a later refresh that touched the shared list would
  // show.
  const std::vector<Candle> before = *held;
  test::append_klines(file(), {test::minute_series(kDay0 + 3 * kHour + 10 * kMin, 1, 5)});
  expect_same_bars(*hourly_rollup(*store_, "BTCUSDT"), cold());
  expect_same_bars(*held, before);
  // Keeps the series in step with the file, though the cold builds read the file itself.
  series.push_back(test::minute_series(kDay0 + 3 * kHour + 10 * kMin, 1, 5)[0]);
  // A record appended out of order (an earlier hour) makes the next build a full one: same bars.
  KlineRecord late = series[5];
  // Falls in hour 00:00 after records of hour 03:00; its high of 1e9 must reach the first hourly
  // bar.
  late.t = kDay0 + 30 * kMin + 1;
  late.high = 1e9;
  test::append_klines(file(), {late});
  auto after = *hourly_rollup(*store_, "BTCUSDT");
  EXPECT_EQ(after[0].high, 1e9);
  expect_same_bars(after, cold());
  // A file rewritten with another first record: a full build again.
  auto other = test::minute_series(kDay0 + kHour, 200, 9);
  // Starts an hour later with different values, so nothing built from the old file can be reused.
  test::write_klines_file(file(), other);
  expect_same_bars(*hourly_rollup(*store_, "BTCUSDT"), cold());
  test::append_klines(file(), {test::minute_series(kDay0 + kHour + 200 * kMin, 1, 3)});
  expect_same_bars(*hourly_rollup(*store_, "BTCUSDT"), cold());
}

}  // namespace
}  // namespace qel::history
