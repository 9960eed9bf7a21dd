#pragma once
// Start-up's checks of the configuration directory: the two settings files, the risk-bracket
// table and the live refresh period.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "analysis/risk/brackets.h"

namespace qel::app {

// Checks "weights.toml" and then "probabilities.toml" of `config_dir`: each must exist and
// parse. Logs the refusal and returns false on the first that fails.
bool check_settings_files(const std::filesystem::path& config_dir);

// The base directory of the reference files: the parent of `config_dir` when it has a
// non-empty one, else ".".
std::filesystem::path reference_base_dir(const std::filesystem::path& config_dir);

// The table's place below a base directory (the sizing arithmetic's own rule).
using risk::locate_risk_brackets;

// The risk-bracket table's path; when it cannot be found, logs that sizing will refuse and
// goes on.
std::filesystem::path check_risk_brackets(const std::filesystem::path& config_dir);

// The live refresh period in milliseconds from a weights document in its JSON form:
// chart.server_refresh_ms when a non-negative integer, kept within 20..10000; 100 otherwise.
int refresh_ms_of(const nlohmann::ordered_json& weights);
// The same read from "weights.toml" of `config_dir`; 100 when it does not load.
int load_refresh_ms(const std::filesystem::path& config_dir);

}  // namespace qel::app
