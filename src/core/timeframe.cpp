/*
 * Parses and formats bar timeframes written as an optional count followed by a unit letter (s, m,
 * h, D, W, M). Parsing accepts one spelling per duration: it refuses "60m" with a message naming
 * "1h". Everything except seconds and months is stored as minutes. format_timeframe turns those
 * minutes back into the largest whole unit, so a parsed value formats back to the text that was
 * accepted. timeframe_seconds converts a timeframe to seconds, and months give 0.
 */
#include "core/timeframe.h"

#include <charconv>
#include <optional>

#include "core/text.h"

namespace qel {
namespace {

std::string unknown(std::string_view text) { return "unknown timeframe " + debug_quote(text); }

std::string written_as(std::string_view text, const std::string& spelling) {
  return "The timeframe " + debug_quote(text) + " is written " + debug_quote(spelling) + ".";
}

std::string wider_than_weeks(std::string_view text) {
  return "The timeframe " + debug_quote(text) + " is wider than 52 weeks.";
}

std::string wider_than_months(std::string_view text) {
  return "The timeframe " + debug_quote(text) + " is wider than 12 months.";
}

std::string sub_minute_not_allowed(std::string_view text) {
  return "The timeframe " + debug_quote(text) +
         " is not allowed. Bars shorter than a minute are built from ten-second bars, so it must be "
         "10s, 20s, 30s, 40s or 50s.";
}

// ASCII digits, no leading zero, fits i64.
std::optional<std::int64_t> parse_count(std::string_view digits) {
  // digits is never empty here because the caller checks written first. A leading zero refuses
  // both "05m" and "0m".
  if (digits.front() == '0') return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A count too large for int64 fails here and reads as an unknown timeframe.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// count * factor minutes when it fits and stays within 52 weeks.
std::optional<std::int64_t> minutes_within_limit(std::int64_t count, std::int64_t factor) {
  std::int64_t minutes;
  // The overflow builtin guards the multiply, so a count that fits int64 but overflows once scaled
  // reports "wider than 52 weeks" instead of wrapping.
  if (__builtin_mul_overflow(count, factor, &minutes) || minutes > kMaxTimeframeMinutes) return std::nullopt;
  return minutes;
}

}  // namespace

Expected<Timeframe, std::string> parse_timeframe(std::string_view text) {
  if (text.empty()) return unexpected(unknown(text));
  const char letter = text.back();
  // The unit is the last byte and everything before it is the count; "h" alone has an empty count.
  const std::string_view number = text.substr(0, text.size() - 1);
  const bool written = !number.empty();
  // A bare letter means a count of one, and it is accepted only for D, W and M.
  std::int64_t count = 1;
  if (written) {
    auto parsed = parse_count(number);
    if (!parsed) return unexpected(unknown(text));
    count = *parsed;
  }

  switch (letter) {
    case 's':
      if (!written) return unexpected(unknown(text));
      // The multiple-of-60 check comes first, so "120s" is told to be "2m" instead of being
      // refused as too long. After it, only 10, 20, 30, 40 and 50 remain.
      if (count % 60 == 0) return unexpected(written_as(text, std::to_string(count / 60) + "m"));
      if (count > 60 || count % 10 != 0) return unexpected(sub_minute_not_allowed(text));
      return Timeframe{TimeUnit::Seconds, count};
    case 'm':
      if (!written) return unexpected(unknown(text));
      // "120m" is refused with "2h", while "90m" passes.
      if (count % 60 == 0) return unexpected(written_as(text, std::to_string(count / 60) + "h"));
      if (count > kMaxTimeframeMinutes) return unexpected(wider_than_weeks(text));
      return Timeframe{TimeUnit::Minutes, count};
    case 'h': {
      if (!written) return unexpected(unknown(text));
      if (count % 24 == 0) {
        // A count of exactly 24 suggests the bare "D", and larger multiples get a count: "48h"
        // becomes "2D".
        return unexpected(written_as(text, count == 24 ? std::string("D") : std::to_string(count / 24) + "D"));
      }
      auto minutes = minutes_within_limit(count, 60);
      if (!minutes) return unexpected(wider_than_weeks(text));
      return Timeframe{TimeUnit::Minutes, *minutes};
    }
    case 'D': {
      // "1D" is refused, so only the bare letter spells one day.
      if (written && count == 1) return unexpected(written_as(text, "D"));
      if (count % 7 == 0) {
        return unexpected(written_as(text, count == 7 ? std::string("W") : std::to_string(count / 7) + "W"));
      }
      auto minutes = minutes_within_limit(count, 1440);
      if (!minutes) return unexpected(wider_than_weeks(text));
      return Timeframe{TimeUnit::Minutes, *minutes};
    }
    case 'W': {
      if (written && count == 1) return unexpected(written_as(text, "W"));
      auto minutes = minutes_within_limit(count, 10080);
      if (!minutes) return unexpected(wider_than_weeks(text));
      return Timeframe{TimeUnit::Minutes, *minutes};
    }
    case 'M':
      if (written && count == 1) return unexpected(written_as(text, "M"));
      if (count > kMaxTimeframeMonths) return unexpected(wider_than_months(text));
      // Months are stored as a count of months, not converted to minutes.
      return Timeframe{TimeUnit::Months, count};
    default:
      return unexpected(unknown(text));
  }
}

std::string format_timeframe(const Timeframe& tf) {
  const std::int64_t n = tf.count;
  switch (tf.unit) {
    case TimeUnit::Seconds:
      return std::to_string(n) + "s";
    case TimeUnit::Minutes:
      // The largest unit is tried first, so 10080 minutes prints "W", not "7D". A single day or
      // week prints as the bare letter, but 60 minutes prints "1h" because a bare "h" is refused
      // by parse_timeframe.
      if (n % 10080 == 0) return n == 10080 ? "W" : std::to_string(n / 10080) + "W";
      if (n % 1440 == 0) return n == 1440 ? "D" : std::to_string(n / 1440) + "D";
      if (n % 60 == 0) return std::to_string(n / 60) + "h";
      return std::to_string(n) + "m";
    case TimeUnit::Months:
      return n == 1 ? "M" : std::to_string(n) + "M";
  }
  // Reached only when unit holds a value outside the enum.
  return std::to_string(n) + "m";
}

std::int64_t timeframe_seconds(const Timeframe& tf) {
  std::int64_t s = 0;
  switch (tf.unit) {
    case TimeUnit::Seconds:
      return tf.count;
    case TimeUnit::Minutes:
      // Saturates at INT64_MAX instead of overflowing.
      if (__builtin_mul_overflow(tf.count, std::int64_t{60}, &s)) return INT64_MAX;
      return s;
    case TimeUnit::Months:
      // Months return 0, not a length in seconds.
      return 0;
  }
  return 0;
}

}  // namespace qel
