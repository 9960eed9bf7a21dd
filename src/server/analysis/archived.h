#pragma once
// Finishing passes over a footprint answer: the analysis of bars built from archived days
// (point of control, value area, imbalance marks, memoised across requests), and the imbalance
// view that re-marks every analysed bar with the request's or the settings' parameters.
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "analysis/footprint/doc.h"
#include "core/guarded.h"

namespace qel {

struct ArchivedAnalysis {
  std::size_t level_count = 0;
  __int128 content_sum = 0;  // saturating sum of every level's p, b and a
  std::optional<Decimal> point_of_control;
  std::optional<std::pair<Decimal, Decimal>> value_area;
  ImbalanceMarks marks;
};

// Shared by all requests; emptied when an insertion finds 100 000 entries or more.
class MarksMemo {
 public:
  MarksMemo();
  std::uint64_t seed() const { return seed_; }
  Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<const ArchivedAnalysis>>>& map() { return map_; }

 private:
  std::uint64_t seed_;
  Guarded<std::unordered_map<std::uint64_t, std::shared_ptr<const ArchivedAnalysis>>> map_;
};

inline constexpr std::size_t kMarksMemoLimit = 100'000;

struct ArchivedAnalysisCounts {
  std::uint64_t analysed = 0;
  std::uint64_t memo_hits = 0;
  std::uint64_t unreadable = 0;
};

// Reads a number of a level back into a Decimal (the footprint document's read-back rule).
std::optional<Decimal> read_level_number(const Json& object, std::string_view key);

ArchivedAnalysisCounts analyse_archived_bars(FootprintDoc& answer, MarksMemo& memo);

struct ImbalanceRequest {
  std::optional<std::uint64_t> ratio_milli;
  std::optional<Decimal> min_volume;
  std::optional<std::uint64_t> stack;
};

struct ImbalanceConfig {
  std::uint64_t ratio_milli = kDefaultImbalanceRatioMilli;
  Decimal min_volume = kDefaultImbalanceMinVolume;
  std::uint64_t stack = kDefaultImbalanceStack;
};

void apply_imbalance_view(const ImbalanceRequest& request, FootprintDoc& answer, const ImbalanceConfig& config);

}  // namespace qel
