#pragma once
// Chart bar lengths as the page writes them: "10s", "5m", "4h", "D", "2W", "M". Each length has
// exactly one accepted spelling; other spellings are answered with the accepted one.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/civil_time.h"
#include "core/expected.h"
#include "core/text.h"  // capitalize_first

namespace qel {

inline constexpr std::int64_t kMaxTimeframeMinutes = 524'160;  // 52 weeks
inline constexpr std::int64_t kMaxTimeframeMonths = 12;

struct Timeframe {
  TimeUnit unit = TimeUnit::Minutes;
  std::int64_t count = 1;  // seconds: 10..50 step 10; minutes: 1..524160; months: 1..12
  friend bool operator==(const Timeframe&, const Timeframe&) = default;
};

// The Timeframe, or the refusal sentence ("unknown timeframe \"5d\"",
// "The timeframe \"60m\" is written \"1h\".", ...). The text is taken as is (no trimming,
// case-sensitive).
Expected<Timeframe, std::string> parse_timeframe(std::string_view text);

// The accepted spelling of a valid timeframe ("10s", "59m", "2h", "D", "3D", "W", "M", "3M").
std::string format_timeframe(const Timeframe& tf);

// The bar's length in seconds for seconds and minutes units (saturating); 0 for months.
std::int64_t timeframe_seconds(const Timeframe& tf);

inline std::int64_t bucket_start(const Timeframe& tf, std::int64_t t) {
  return bucket_start(tf.unit, tf.count, t);
}
inline std::int64_t bucket_end(const Timeframe& tf, std::int64_t t) {
  return bucket_end(tf.unit, tf.count, t);
}

}  // namespace qel
