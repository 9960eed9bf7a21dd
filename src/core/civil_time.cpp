/*
 * Converts between day counts since 1970-01-01 and proleptic Gregorian dates, formats dates, and
 * finds the start and end of buckets of seconds, minutes or months. Intermediate values are
 * widened to i128 and clamped back to int64 by saturate, so extreme inputs give the nearest int64
 * answer instead of wrapping. For month buckets, a time becomes a date through days_to_civil and
 * then a month index. The index is rounded down to the bucket size and turned back into seconds
 * through civil_to_days.
 */
#include "core/civil_time.h"

#include <charconv>
#include <limits>

#include "core/wide.h"

namespace qel {
namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kWeekShift = 259'200;  // 1970-01-01 (Thursday) back to Monday 1969-12-29

std::int64_t saturate(i128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

// Months since January of year 0 for the month holding t.
std::int64_t month_index_of(std::int64_t t) {
  // A time in March 1970 gives 1970 * 12 + 2 = 23642.
  CivilDate d = days_to_civil(floor_div<std::int64_t>(t, kSecondsPerDay));
  return saturate(static_cast<i128>(d.year) * 12 + d.month - 1);
}

// First second of the month with this index.
std::int64_t month_start(std::int64_t index) {
  // Floor division keeps negative indexes valid: index -1 is year -1, month 12.
  std::int64_t year = floor_div<std::int64_t>(index, 12);
  auto month = static_cast<std::uint32_t>(floor_mod<std::int64_t>(index, 12) + 1);
  return saturate(static_cast<i128>(civil_to_days(year, month, 1)) * kSecondsPerDay);
}

// Bar length in seconds for a minutes count; nullopt when degenerate (t is returned as is).
std::optional<std::int64_t> minutes_length(std::int64_t count) {
  std::int64_t length;
  // A positive count whose length overflows is clamped to the int64 maximum. A negative count,
  // whether it overflows or not, is refused by the sign test below, as is zero.
  if (__builtin_mul_overflow(count, std::int64_t{60}, &length)) {
    if (count < 0) return std::nullopt;
    length = kI64Max;
  }
  if (length <= 0) return std::nullopt;
  return length;
}

std::int64_t minutes_start(std::int64_t count, std::int64_t length, std::int64_t t) {
  // 10080 is the number of minutes in a week. Counts of whole weeks are aligned to a Monday by
  // shifting t three days forward before rounding and back after. Example: count 10080 and t = 0
  // give u = 259200, which rounds down to 0, so the start is -259200, Monday 1969-12-29.
  const std::int64_t shift = count % 10080 == 0 ? kWeekShift : 0;
  std::int64_t u = saturating_add(t, shift);
  u = saturating_sub(u, floor_mod(u, length));
  return saturating_sub(u, shift);
}

void append_padded(std::string& out, std::int64_t v, int width) {
  char buf[24];
  // The buffer fits any int64, which needs at most 20 characters, so the error code is not
  // checked.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  int len = static_cast<int>(end - buf);
  // to_chars writes the sign itself, so the width counts the sign: -1 at width 4 becomes "-001",
  // with the zeros placed after the sign.
  if (v < 0) {
    out.push_back('-');
    for (int i = len; i < width; ++i) out.push_back('0');
    out.append(buf + 1, end);
  } else {
    for (int i = len; i < width; ++i) out.push_back('0');
    out.append(buf, end);
  }
}

}  // namespace

CivilDate days_to_civil(std::int64_t days) {
  // Moves the origin to 0000-03-01, so each year's leap day falls at its end. 146097 is the number
  // of days in 400 Gregorian years, and the era is found by floor division.
  const i128 z = static_cast<i128>(days) + 719468;
  const i128 era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::int64_t>(z - era * 146097);                 // [0, 146096]
  // Year of the era: the three subtractions remove the leap days so that division by 365 comes out
  // even.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // [0, 365]
  // Months are counted from March; (153 * mp + 2) / 5 is the number of days before month mp.
  const std::int64_t mp = (5 * doy + 2) / 153;                                   // [0, 11]
  const auto day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end the March-based year, so they belong to the next civil year. Worked
  // for day 0: era 4, doe 135080, yoe 369, doy 306, mp 10, giving 1970-01-01.
  const i128 year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{saturate(year), month, day};
}

std::int64_t civil_to_days(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  // The inverse of days_to_civil, using the same March-based year; i128 keeps the era arithmetic
  // from overflowing for years near the int64 limits.
  i128 y = static_cast<i128>(year) - (month <= 2 ? 1 : 0);
  const i128 era = (y >= 0 ? y : y - 399) / 400;
  const i128 yoe = y - era * 400;  // [0, 399]
  const i128 mp = month > 2 ? static_cast<i128>(month) - 3 : static_cast<i128>(month) + 9;
  const i128 doy = (153 * mp + 2) / 5 + day - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return saturate(era * 146097 + doe - 719468);
}

std::string format_civil_date(const CivilDate& date) {
  std::string out;
  out.reserve(10);
  append_padded(out, date.year, 4);
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  return out;
}

// Floor division puts second -1 in day -1.
std::int64_t day_of_seconds(std::int64_t unix_seconds) { return floor_div<std::int64_t>(unix_seconds, kSecondsPerDay); }
std::int64_t day_of_millis(std::int64_t unix_millis) {
  return floor_div<std::int64_t>(unix_millis, kSecondsPerDay * 1000);
}

std::int64_t bucket_start(TimeUnit unit, std::int64_t count, std::int64_t t) {
  switch (unit) {
    case TimeUnit::Seconds:
      if (count < 1) return t;
      // Rounds toward minus infinity: count 60 and t = -1 give -60.
      return saturating_sub(t, floor_mod(t, count));
    case TimeUnit::Minutes: {
      auto length = minutes_length(count);
      if (!length) return t;
      return minutes_start(count, *length, t);
    }
    case TimeUnit::Months: {
      const std::int64_t n = count < 1 ? 1 : count;
      std::int64_t index = month_index_of(t);
      // With n = 3, the index for March 1970 (23642) rounds down to 23640, January 1970, so
      // three-month buckets start in January, April, July and October.
      index = saturating_sub(index, floor_mod(index, n));
      return month_start(index);
    }
  }
  return t;
}

std::int64_t bucket_end(TimeUnit unit, std::int64_t count, std::int64_t t) {
  switch (unit) {
    case TimeUnit::Seconds:
      if (count < 1) return t;
      return saturating_add(bucket_start(unit, count, t), count);
    case TimeUnit::Minutes: {
      auto length = minutes_length(count);
      if (!length) return t;
      return saturating_add(minutes_start(count, *length, t), *length);
    }
    case TimeUnit::Months: {
      const std::int64_t n = count < 1 ? 1 : count;
      std::int64_t index = month_index_of(t);
      index = saturating_sub(index, floor_mod(index, n));
      // The end is the start of the month n after the bucket's first month, so month lengths come
      // from the calendar.
      return month_start(saturating_add(index, n));
    }
  }
  return t;
}

}  // namespace qel
