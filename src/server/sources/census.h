#pragma once
// The census of bitcoin derivatives venues that the sibling tool qel-venues records into the
// data directory: per venue its open interest and volume, whether that volume is plausible for
// the open interest, whether the venue's spot trust score is low and whether the second
// aggregator covers it with aggressor-split volume, with totals by these marks. Read from the
// recorder files at each request; nothing is cached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace qel::sources {

// <data_dir>/raw/coingecko and <data_dir>/raw/coinalyze.
struct CensusDirs {
  std::filesystem::path coingecko;
  std::filesystem::path coinalyze;
};

CensusDirs census_dirs(const std::filesystem::path& data_dir);

inline constexpr double kMinTurnover = 0.15;  // inclusive bounds of a plausible turnover
inline constexpr double kMaxTurnover = 6.0;
inline constexpr std::int64_t kLowTrustBelow = 6;

struct VenueRow {
  std::string name;  // "(unnamed)" when the entry has none
  double open_interest_btc = 0;
  double volume_24h_btc = 0;
  std::optional<double> turnover;  // volume / OI, only when OI > 0
  std::optional<std::int64_t> trust_score;
  bool low_trust = false;
  bool implausible = false;
  bool covered = false;
  std::int64_t perpetual_pairs = 0;
  std::string country;
};

struct CensusSummary {
  std::uint64_t listed = 0;
  std::uint64_t credible = 0;
  std::uint64_t covered = 0;
  double listed_oi_btc = 0;
  double credible_oi_btc = 0;
  double covered_oi_btc = 0;
  double coverage_of_credible = 0;
  std::vector<VenueRow> venues;  // largest open interest first
};

// The payload of the last line of the last census file of `kind` (below <census_dir>/<kind>/
// "instruments"/<any folder>/*.jsonl.gz, in path order, component by component) that holds a
// line; none when there is no such file.
std::optional<std::string> latest_census(const std::filesystem::path& census_dir, std::string_view kind);

// The venue key: Unicode lower case, "futures" then "derivatives" removed, ASCII letters and
// digits kept, htx -> huobi and gate -> gateio.
std::string normalise_venue_name(std::string_view name);

// The summary, or the reason there is none ("No venue census has been recorded yet. ..." or
// "The derivatives census could not be read ({}).").
Expected<CensusSummary, std::string> read_venue_census(const CensusDirs& dirs);

// The answer of GET /api/venues: {"available": true, "census": {...}} or
// {"available": false, "reason": text}.
std::string venues_answer(const Expected<CensusSummary, std::string>& census);

}  // namespace qel::sources
