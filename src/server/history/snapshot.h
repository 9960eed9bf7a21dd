#pragma once
// One funding poll of the five venues, the shared holder of the newest one, and its JSON form:
// the compact line of the daily history files and the "current" object of the funding answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "json/writer.h"
#include "server/history/venues.h"

namespace qel::history {

struct FundingSnapshot {
  std::int64_t at_ms = 0;
  std::vector<VenueFunding> venues;  // binance, bybit, okx, bitget, hyperliquid; missing ones left out
  std::optional<double> weighted_8h_pct;
  std::optional<double> weighted_apr_pct;
  std::optional<double> mean_8h_pct;
  std::vector<std::string> failed;  // one text per venue without a row, same order
};

// The newest poll; written by the poller only, copied by the funding route.
using FundingLatest = Guarded<std::optional<FundingSnapshot>>;

// Every key always present, absent values and non-finite floats as null.
void write_json(JsonWriter& w, const VenueFunding& row);
void write_json(JsonWriter& w, const FundingSnapshot& s);
// The snapshot as one compact JSON text (no line feed).
std::string funding_line(const FundingSnapshot& s);
// The writer options of the funding and basis answers ("2e+16").
inline JsonWriterOptions history_json_options() { return {ExponentStyle::Signed, 0}; }

}  // namespace qel::history
