/*
 * Tests for proleptic Gregorian calendar helpers and time bucketing. Day numbers count days from
 * 1970-01-01 and are checked against Python datetime values, day by day from year -2001 through
 * 2401, and at the 64-bit limits, where the functions saturate instead of overflowing.
 * bucket_start and bucket_end map a count of seconds to the bounds of the fixed-length or
 * calendar-month bucket that holds it. The tables fix the alignment (weeks on Mondays, months on a
 * grid from January of year 0) and the results for zero, negative and overflowing lengths.
 */
#include "core/civil_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qel {
namespace {

// Day numbers from Python: (datetime.date(y, m, d) - datetime.date(1970, 1, 1)).days
struct DayCase {
  // Signed, so dates before 1970 get negative numbers: 1969-12-31 is -1.
  std::int64_t day;
  CivilDate date;
} const kPythonDays[] = {
    {-719162, {1, 1, 1}},        {-719104, {1, 2, 28}},      {-719103, {1, 3, 1}},
    {-718008, {4, 2, 29}},       {-682945, {100, 2, 28}},    {-682944, {100, 3, 1}},
    {-573372, {400, 2, 29}},     {-141427, {1582, 10, 15}},  {-135081, {1600, 2, 29}},
    {-98557, {1700, 2, 28}},     {-98556, {1700, 3, 1}},     {-25568, {1899, 12, 31}},
    {-25509, {1900, 2, 28}},     {-25508, {1900, 3, 1}},     {-1, {1969, 12, 31}},
    {0, {1970, 1, 1}},           {789, {1972, 2, 29}},       {11016, {2000, 2, 29}},
    {11017, {2000, 3, 1}},       {19723, {2024, 1, 1}},      {19782, {2024, 2, 29}},
    {19844, {2024, 5, 1}},       {47540, {2100, 2, 28}},     {47541, {2100, 3, 1}},
    {157113, {2400, 2, 29}},     {2932896, {9999, 12, 31}},  {413772, {3102, 11, 15}},
    {556728, {3494, 4, 9}},      {474652, {3269, 7, 21}},    {-302400, {1142, 1, 22}},
    {-59040, {1808, 5, 10}},     {2169309, {7909, 5, 15}},   {1992414, {7425, 1, 17}},
    {1324009, {5595, 1, 6}},     {1959506, {7334, 12, 12}},  {1551798, {6218, 9, 6}},
    {1868266, {7085, 2, 20}},    {2000166, {7446, 4, 9}},    {2581141, {9036, 12, 4}},
    {-663698, {152, 11, 9}},
};

// Each row is checked in both directions, so the two functions must be mutual inverses at these
// points.
TEST(CivilDate, MatchesPythonDatetime) {
  for (const auto& c : kPythonDays) {
    EXPECT_EQ(days_to_civil(c.day), c.date) << c.day;
    EXPECT_EQ(civil_to_days(c.date), c.day) << format_civil_date(c.date);
  }
}

// The test's own calendar model, independent of the code under test: 1900 is not a leap year
// (divisible by 100), but 2000 is (divisible by 400).
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
std::uint32_t month_length(std::int64_t y, std::uint32_t m) {
  static const std::uint32_t len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m is 1-based and must lie in 1..12; the walk below only passes months taken from valid dates.
  return m == 2 && is_leap(y) ? 29 : len[m - 1];
}

// Walks day by day across years before year 1 and far past 1970: every day is the calendar
// successor of the one before, and civil_to_days inverts days_to_civil.
TEST(CivilDate, ConsecutiveDaysFollowTheCalendar) {
  // Year -2001 lies before year 1, so the walk also covers year 0 and negative years, where C++'s
  // % gives negative remainders; is_leap still works because it only compares remainders with
  // zero, as in -2000 % 400 == 0.
  const std::int64_t first = civil_to_days(-2001, 1, 1);
  const std::int64_t last = civil_to_days(2401, 12, 31);
  CivilDate prev = days_to_civil(first);
  ASSERT_EQ(prev, (CivilDate{-2001, 1, 1}));
  for (std::int64_t d = first + 1; d <= last; ++d) {
    CivilDate cur = days_to_civil(d);
    CivilDate want = prev;
    // Builds the expected successor: increment the day, roll into the next month past the month's
    // length, and roll into the next year past December.
    if (++want.day > month_length(want.year, want.month)) {
      want.day = 1;
      if (++want.month > 12) {
        want.month = 1;
        ++want.year;
      }
    }
    ASSERT_EQ(cur, want) << d;
    // Checking the inverse on every day, not only on the table rows, catches off-by-one errors at
    // the ends of months and years.
    ASSERT_EQ(civil_to_days(cur), d);
    prev = cur;
  }
}

// Dividing int64 max by about 365.2425 days gives years near 2.5e16, so these bounds show that the
// whole range was converted. Each resulting date must also map back exactly.
TEST(CivilDate, ExtremeDayNumbersDoNotOverflow) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  CivilDate hi = days_to_civil(max);
  CivilDate lo = days_to_civil(min);
  EXPECT_GT(hi.year, 25'000'000'000'000'000LL);
  EXPECT_LT(lo.year, -25'000'000'000'000'000LL);
  EXPECT_EQ(civil_to_days(hi), max);
  EXPECT_EQ(civil_to_days(lo), min);
  // This overload takes the year, month and day separately; a year of int64 max has more days than
  // fit in the result, so the result clamps to the limit.
  EXPECT_EQ(civil_to_days(max, 1, 1), max);  // saturates
  EXPECT_EQ(civil_to_days(min, 1, 1), min);
}

// Years are padded to four characters, the minus sign counting toward the width, and longer years
// print in full.
TEST(CivilDate, TextForm) {
  EXPECT_EQ(format_civil_date({2024, 5, 1}), "2024-05-01");
  EXPECT_EQ(format_civil_date({1, 1, 1}), "0001-01-01");
  EXPECT_EQ(format_civil_date({-1, 12, 31}), "-001-12-31");
  EXPECT_EQ(format_civil_date({12345, 10, 9}), "12345-10-09");
  // Both helpers floor rather than truncate: -1 s falls in day -1, and -86'400'001 ms is just over
  // one day before the epoch, so it falls in day -2.
  EXPECT_EQ(day_of_seconds(-1), -1);
  EXPECT_EQ(day_of_seconds(86'399), 0);
  EXPECT_EQ(day_of_millis(-86'400'001), -2);
  // 1'714'521'600'000 ms is exactly 19844 days of 86'400'000 ms, which the day table above gives
  // as 2024-05-01.
  EXPECT_EQ(day_of_millis(1'714'521'600'000), 19844);
}

// Bucket bounds from Python datetime for times before and after 1970 (t in seconds):
// day start, Monday-week start and end, month start and end, quarter start and end, year start.
struct BucketCase {
  // One row per instant t. The *_end fields are exclusive ends, equal to the next bucket's start:
  // in the first row, week_end is week + 604800.
  std::int64_t t, day, week, week_end, month, month_end, quarter, quarter_end, year;
} const kPythonBuckets[] = {
    {1704067200, 1704067200, 1704067200, 1704672000, 1704067200, 1706745600, 1704067200, 1711929600, 1704067200},
    {1704671999, 1704585600, 1704067200, 1704672000, 1704067200, 1706745600, 1704067200, 1711929600, 1704067200},
    {1709208000, 1709164800, 1708905600, 1709510400, 1706745600, 1709251200, 1704067200, 1711929600, 1704067200},
    {-1, -86400, -259200, 345600, -2678400, 0, -7948800, 0, -31536000},
    {-259200, -259200, -259200, 345600, -2678400, 0, -7948800, 0, -31536000},
    {-262800, -345600, -864000, -259200, -2678400, 0, -7948800, 0, -31536000},
    {-62135596800, -62135596800, -62135596800, -62134992000, -62135596800, -62132918400, -62135596800, -62127820800, -62135596800},
    {-11670911999, -11670912000, -11671084800, -11670480000, -11670912000, -11668233600, -11676096000, -11668233600, -11676096000},
    {-2177456400, -2177539200, -2177539200, -2176934400, -2180131200, -2177452800, -2185401600, -2177452800, -2208988800},
    {153260746679, 153260726400, 153260294400, 153260899200, 153258912000, 153261590400, 153256233600, 153264182400, 153240595200},
    {-33569964336, -33570028800, -33570288000, -33569683200, -33571497600, -33568819200, -33576595200, -33568819200, -33576595200},
    {-8294307157, -8294313600, -8294486400, -8293881600, -8294400000, -8291721600, -8299497600, -8291721600, -8299497600},
    {56008026485, 56008022400, 56007849600, 56008454400, 56005689600, 56008368000, 56005689600, 56013638400, 55982016000},
    {-14729827496, -14729904000, -14730163200, -14729558400, -14732064000, -14729385600, -14737161600, -14729385600, -14737161600},
    {167360250330, 167360169600, 167359996800, 167360601600, 167359651200, 167362243200, 167354380800, 167362243200, 167346604800},
};

// Minute counts 1440 and 10080 are one day and one week, and month counts 1, 3 and 12 are a month,
// a quarter and a year. The year's end is not checked.
TEST(Bucket, MatchesPythonCalendar) {
  for (const auto& c : kPythonBuckets) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(bucket_start(TimeUnit::Minutes, 1440, c.t), c.day);
    EXPECT_EQ(bucket_end(TimeUnit::Minutes, 1440, c.t), c.day + 86400);
    EXPECT_EQ(bucket_start(TimeUnit::Minutes, 10080, c.t), c.week);
    EXPECT_EQ(bucket_end(TimeUnit::Minutes, 10080, c.t), c.week_end);
    EXPECT_EQ(bucket_start(TimeUnit::Months, 1, c.t), c.month);
    EXPECT_EQ(bucket_end(TimeUnit::Months, 1, c.t), c.month_end);
    EXPECT_EQ(bucket_start(TimeUnit::Months, 3, c.t), c.quarter);
    EXPECT_EQ(bucket_end(TimeUnit::Months, 3, c.t), c.quarter_end);
    EXPECT_EQ(bucket_start(TimeUnit::Months, 12, c.t), c.year);
  }
}

// An explicit case: unit and count, an instant t, and the expected start and end.
struct BoundsCase {
  TimeUnit unit;
  std::int64_t count, t, start, end;
};

TEST(Bucket, Table) {
  const std::int64_t kMonday = 1704067200;  // 2024-01-01 00:00 UTC
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Fixed lengths floor toward minus infinity: with 10 s, t = -5 falls in [-10, 0), not [0, 10). A
  // count of zero or below gives the empty bucket [t, t]. For the weeks: 1970-01-01 was a
  // Thursday, so the Monday grid sits at -259200 = -3 * 86400.
  const BoundsCase cases[] = {
      {TimeUnit::Seconds, 10, 25, 20, 30},
      {TimeUnit::Seconds, 10, -5, -10, 0},
      {TimeUnit::Seconds, 10, -10, -10, 0},
      {TimeUnit::Seconds, 10, 0, 0, 10},
      {TimeUnit::Seconds, 0, 25, 25, 25},
      {TimeUnit::Seconds, -10, 25, 25, 25},
      {TimeUnit::Minutes, 0, 25, 25, 25},
      {TimeUnit::Minutes, -5, 25, 25, 25},
      {TimeUnit::Minutes, 1, -1, -60, 0},
      {TimeUnit::Minutes, 60, 3599, 0, 3600},
      {TimeUnit::Minutes, 60, -3601, -7200, -3600},
      // Whole weeks start on a Monday; a sunday late evening still belongs to the week.
      {TimeUnit::Minutes, 10080, kMonday + 6 * 86400 + 86399, kMonday, kMonday + 7 * 86400},
      {TimeUnit::Minutes, 10080, kMonday - 1, kMonday - 7 * 86400, kMonday},
      // Two weeks: aligned to Monday 1969-12-29 in steps of 14 days.
      {TimeUnit::Minutes, 20160, 0, -259200, -259200 + 14 * 86400},
      // A non-week multiple of days has no shift: 2 days from 1970-01-01.
      {TimeUnit::Minutes, 2880, 86400 * 3 + 5, 86400 * 2, 86400 * 4},
      // Overflowing length counts as the largest 64-bit value; a negative one returns t.
      {TimeUnit::Minutes, max / 2, 123, 0, max},
      {TimeUnit::Minutes, min / 2, 123, 123, 123},
      // Saturation at the ends of the range.
      {TimeUnit::Seconds, 10, max, max - 7, max},
      {TimeUnit::Seconds, 10, min, min, min + 10},
      {TimeUnit::Minutes, 10080, max, max - 574207, max},  // start from Python integer arithmetic
      // Months: count 0 behaves like 1; 3 months are quarters, 12 months years; 5 months on the
      // grid from January of year 0 (2024-05 is month index 24292 = 5 * 4858 + 2).
      {TimeUnit::Months, 0, 1707955200 /* 2024-02-15 */, 1706745600, 1709251200},
      {TimeUnit::Months, -3, 1707955200, 1706745600, 1709251200},
      {TimeUnit::Months, 3, 1715000000 /* 2024-05-06 */, 1711929600 /* 04-01 */, 1719792000 /* 07-01 */},
      {TimeUnit::Months, 12, 1715000000, 1704067200, 1735689600},
      {TimeUnit::Months, 5, 1715000000, 1709251200 /* 2024-03-01 */, 1722470400 /* 2024-08-01 */},
  };
  // The trace prints the unit as its integer value, with the count and t, so a failing row can be
  // found.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.unit) << " " << c.count << " " << c.t);
    EXPECT_EQ(bucket_start(c.unit, c.count, c.t), c.start);
    EXPECT_EQ(bucket_end(c.unit, c.count, c.t), c.end);
  }
}

// Steps one minute at a time through a week that starts on a Monday: every instant must map to
// that Monday for weeks, and to its own midnight for days.
TEST(Bucket, EveryMinuteOfAWeekLandsInIt) {
  const std::int64_t monday = 1704067200;
  for (std::int64_t t = monday; t < monday + 7 * 86400; t += 60) {
    ASSERT_EQ(bucket_start(TimeUnit::Minutes, 10080, t), monday) << t;
    ASSERT_EQ(bucket_start(TimeUnit::Minutes, 1440, t), monday + (t - monday) / 86400 * 86400) << t;
  }
}

// Month buckets go through calendar dates, so near the int64 ends the start must stay within range
// and the end must clamp.
TEST(Bucket, ExtremeMonthTimesSaturate) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t s = bucket_start(TimeUnit::Months, 1, max);
  EXPECT_LE(s, max);
  // No month is longer than 31 days, so the start of the last month lies within 32 days of max.
  EXPECT_GT(s, max - 32 * 86400);
  EXPECT_EQ(bucket_end(TimeUnit::Months, 1, max), max);
  EXPECT_EQ(bucket_start(TimeUnit::Months, 1, min), min);
  // The grid counts from January of year 0.
  EXPECT_EQ(bucket_start(TimeUnit::Months, max, 0), civil_to_days(0, 1, 1) * 86400);
  // With max months, the bucket holding 0 starts in year 0 and its end lies past the range, so the
  // end clamps to max.
  EXPECT_EQ(bucket_end(TimeUnit::Months, max, 0), max);
}

}  // namespace
}  // namespace qel
