#pragma once
// What a footprint request asks for beyond its timeframe: the imbalance overrides (refused with
// a sentence when out of bounds) and the settings they stand in for.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analysis/signals/settings.h"
#include "core/expected.h"
#include "server/analysis/archived.h"
#include "server/footprint/whole_number.h"
#include "server/router/extract.h"

namespace qel::footprint {

// "imb_ratio", "imb_min", "imb_stack", checked in this order; the first refusal's sentence
// ("imb_ratio 1: ...") otherwise.
Expected<ImbalanceRequest, std::string> read_imbalance_overrides(const router::QueryMap& query);

// The configured imbalance settings: ratio in thousandths and minimum volume in 1e-9 BTC,
// rounded half away from zero and saturating (NaN and negatives give 0); at least one row.
ImbalanceConfig imbalance_settings(const OrderflowMarksSettings& settings);

// A query value read as a whole number of T; absent, empty or unreadable values give none.
template <class T>
std::optional<T> query_number(const router::QueryMap& query, std::string_view name) {
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return whole_number<T>(it->second);
}

}  // namespace qel::footprint
