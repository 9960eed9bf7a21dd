/*
 * Turns the imbalance query overrides into an ImbalanceRequest, checking each one in turn and
 * stopping at the first refusal. It also converts the configured floating-point settings into the
 * fixed-point ImbalanceConfig. Ratios are carried as thousandths, minimum volumes as 1e-9 decimal
 * units and stacks as row counts.
 */
#include "server/footprint/query.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "analysis/signals/divergences.h"
#include "core/decimal.h"

namespace qel::footprint {
namespace {

constexpr Decimal kRatioFloor{1'000'000'001};  // just above 1
constexpr Decimal kRatioCeiling{100 * kDecimalScale};
constexpr Decimal kMinVolumeCeiling{1000 * kDecimalScale};
constexpr std::uint64_t kStackLow = 2;
constexpr std::uint64_t kStackHigh = 20;

const std::string* find(const router::QueryMap& query, std::string_view name) {
  auto it = query.find(name);
  return it == query.end() ? nullptr : &it->second;
}

}  // namespace

Expected<ImbalanceRequest, std::string> read_imbalance_overrides(const router::QueryMap& query) {
  ImbalanceRequest out;
  if (const std::string* v = find(query, "imb_ratio")) {
    auto d = parse_decimal_1e9(*v);
    if (!d) return unexpected(fmt::format("imb_ratio {}: {}", *v, decimal_error_text(d.error())));
    if (*d < kRatioFloor || *d > kRatioCeiling)
      return unexpected(
          fmt::format("imb_ratio {} is not allowed. It must be greater than 1 and at most {}.", *v, "100"));
    // The ratio is parsed at 1e-9 precision but kept in thousandths, so its units must be a
    // multiple of 1'000'000. For example, 2.5 is 2'500'000'000 units and gives ratio_milli 2500,
    // while 2.5001 is refused here.
    if (d->units % 1'000'000 != 0)
      return unexpected(fmt::format("imb_ratio {} is not allowed. It can have at most three decimal places.", *v));
    out.ratio_milli = static_cast<std::uint64_t>(d->units / 1'000'000);
  }
  if (const std::string* v = find(query, "imb_min")) {
    auto d = parse_decimal_1e9(*v);
    if (!d) return unexpected(fmt::format("imb_min {}: {}", *v, decimal_error_text(d.error())));
    // Negative units are refused before the upper bound is tested, and 0 is allowed.
    if (d->units < 0 || *d > kMinVolumeCeiling)
      return unexpected(fmt::format("imb_min {} is not allowed. It must be from 0 to {} BTC.", *v, "1000"));
    out.min_volume = *d;
  }
  if (const std::string* v = find(query, "imb_stack")) {
    auto n = whole_number<std::uint64_t>(*v);
    if (!n) return unexpected(fmt::format("imb_stack {} is not a whole number of price levels.", *v));
    if (*n < kStackLow || *n > kStackHigh)
      return unexpected(fmt::format("imb_stack {} is not allowed. It must be from 2 to {} price levels.", *v, kStackHigh));
    out.stack = *n;
  }
  return out;
}

ImbalanceConfig imbalance_settings(const OrderflowMarksSettings& settings) {
  ImbalanceConfig c;
  // Scales to thousandths before the range checks below, so 3.2 gives 3200.
  const double ratio = std::round(settings.imbalance_ratio * 1000.0);
  if (!(ratio > 0)) {
    c.ratio_milli = 0;  // negative or NaN
  } else if (ratio >= 18446744073709551616.0) {
    c.ratio_milli = std::numeric_limits<std::uint64_t>::max();
  } else {
    c.ratio_milli = static_cast<std::uint64_t>(ratio);
  }
  const double min_volume = settings.imbalance_min_volume;
  c.min_volume = std::isnan(min_volume) ? Decimal{0} : decimal_from_float(min_volume < 0 ? 0.0 : min_volume);
  // A configured row count below 1, including 0 or a negative value, becomes 1.
  c.stack = settings.imbalance_min_rows < 1 ? 1 : settings.imbalance_min_rows;
  return c;
}

}  // namespace qel::footprint
