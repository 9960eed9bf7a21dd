#pragma once
// Calendar arithmetic on plain integers (proleptic Gregorian, UTC): day numbers <-> civil dates,
// and the time buckets (bars) that hold a moment.
#include <cstdint>
#include <string>

namespace qel {

inline constexpr std::int64_t kSecondsPerDay = 86'400;

struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1..12
  std::uint32_t day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Day number (days since 1970-01-01, negative before) -> civil date.
CivilDate days_to_civil(std::int64_t days);
// Civil date -> day number. Month and day are not validated.
std::int64_t civil_to_days(std::int64_t year, std::uint32_t month, std::uint32_t day);
inline std::int64_t civil_to_days(const CivilDate& d) { return civil_to_days(d.year, d.month, d.day); }

// "YYYY-MM-DD": the year zero-padded to at least four characters (sign included: "-001"),
// month and day to two.
std::string format_civil_date(const CivilDate& date);
// The UTC day holding a time in seconds / milliseconds (rounding toward minus infinity).
std::int64_t day_of_seconds(std::int64_t unix_seconds);
std::int64_t day_of_millis(std::int64_t unix_millis);

// Bucket length units, in this order.
enum class TimeUnit : std::uint8_t { Seconds = 0, Minutes = 1, Months = 2 };

// First second of the bucket of `count` units that holds `t` (Unix seconds). Seconds: aligned
// to 1970-01-01 (count < 1 returns t). Minutes: aligned to 1970-01-01, whole weeks to Monday
// 1969-12-29 (a length that is not positive returns t). Months: the month grid counted from
// January of year 0 (count < 1 counts as 1). Rounds toward minus infinity, saturates.
std::int64_t bucket_start(TimeUnit unit, std::int64_t count, std::int64_t t);
// First second after that bucket (the next bucket's start); degenerate lengths return t.
std::int64_t bucket_end(TimeUnit unit, std::int64_t count, std::int64_t t);

}  // namespace qel
