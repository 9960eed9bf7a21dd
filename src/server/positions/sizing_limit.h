#pragma once
// The operator's stop limit: [sizing] max_stop_fraction_to_liquidation of "weights.toml".
#include <filesystem>
#include <string>

#include "core/expected.h"

namespace qel::positions {

inline constexpr const char* kSizingLimitMissing =
    "The sizing settings do not set max_stop_fraction_to_liquidation, so the system will not assume a limit on how "
    "close a stop may sit to liquidation.";

// The value as read (an integer becomes a float), the settings error's text, or the note that
// it is not set. No range check: the sizing route checks it in its own order.
Expected<double, std::string> read_sizing_limit(const std::filesystem::path& config_dir);

// The same, then checked as the sizing route checks it: a plain decimal at 1e-9 within (0, 1].
// Callers that plan or check stops with the value use this one.
Expected<double, std::string> read_sizing_limit_checked(const std::filesystem::path& config_dir);

}  // namespace qel::positions
