/*
 * Builds a footprint reader bound to a chart source, and a fresh guarded risk block.
 */
#include "server/auto_risk/state.h"

namespace qel::auto_risk {

FootprintReader chart_footprint_reader(std::shared_ptr<FootprintSource> source) {
  return [source](std::string_view timeframe, std::optional<std::int64_t> since_s,
                  std::optional<std::uint32_t> rows) -> Expected<FootprintDoc, std::string> {
    // The lambda keeps the shared source alive; a null one turns each read into this error instead
    // of a dereference.
    if (!source) return unexpected(std::string("the chart has no footprint source"));
    return read_footprint(*source, timeframe, since_s, rows);
  };
}

std::shared_ptr<AutoRiskCell> new_auto_risk_block(AutoRiskSettings settings) {
  return std::make_shared<AutoRiskCell>(AutoRiskBlock{std::move(settings), LastActionRecord{}, std::nullopt});
}

}  // namespace qel::auto_risk
