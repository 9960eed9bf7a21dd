#pragma once
// Sizing a proposed position against the risk brackets and the operator's stop limit: the
// request body, the limit's checks and the answer object of the sizing route.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "analysis/risk/liquidation.h"
#include "core/expected.h"
#include "core/wide.h"
#include "json/decode.h"

namespace qel::risk {

// The sizing request body. Prices and the notional travel as decimal texts.
struct SizeRequest {
  std::string entry;
  std::string notional;
  std::uint32_t leverage = 0;
  std::string side;
  std::optional<std::string> stop;  // absent, null, empty or blank: no stop
};

constexpr auto json_record(JsonType<SizeRequest>) {
  return json_record_spec("SizeRequest", json_required("entry", &SizeRequest::entry),
                          json_required("notional", &SizeRequest::notional),
                          json_required("leverage", &SizeRequest::leverage),
                          json_required("side", &SizeRequest::side), json_optional("stop", &SizeRequest::stop));
}

inline constexpr const char* kSizingAssumptions =
    "Isolated margin, one-way mode, fees and funding excluded. A funded position liquidates marginally sooner "
    "than this.";

// The stop limit as a count of 1e-9: its shortest text without exponent read at 1e-9
// ("max_stop_fraction_to_liquidation: ..." when that fails), then 0.000000001..1 inclusive
// ("sizing.max_stop_fraction_to_liquidation must be in (0, 1]").
Expected<i128, std::string> check_sizing_limit(double limit);

// The answer object of the sizing route as compact JSON text, or the refusal text (answered
// 400). Reads the bracket file on every call.
Expected<std::string, std::string> size_position(const std::filesystem::path& brackets_path,
                                                 const SizeRequest& request, double limit);

}  // namespace qel::risk
