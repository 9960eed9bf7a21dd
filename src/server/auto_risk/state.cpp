#include "server/auto_risk/state.h"

namespace qel::auto_risk {

std::shared_ptr<AutoRiskCell> new_auto_risk_block(AutoRiskSettings settings) {
  return std::make_shared<AutoRiskCell>(AutoRiskBlock{std::move(settings), LastActionRecord{}, std::nullopt});
}

}  // namespace qel::auto_risk
