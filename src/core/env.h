#pragma once
// The operator's key/value settings: the ".env" file of a directory overlaid by the process
// environment, and the data directory of the process.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qel {

// Key text -> non-empty value text; keys compare exactly.
using EnvMap = std::unordered_map<std::string, std::string>;
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The ".env" file of `dir` overlaid by the process environment (a variable wins when its
// trimmed value is not empty). Never fails: a missing, unreadable or non-UTF-8 file only means
// the map holds the environment alone. Environment entries that are not UTF-8 are skipped.
EnvMap load_env_map(const std::filesystem::path& dir);
// The same with the environment given (for tests and callers that captured it).
EnvMap load_env_map(const std::filesystem::path& dir, const EnvPairs& environment);

// Parses the text of a ".env" file into `map` (later lines replace earlier ones).
void parse_env_text(std::string_view text, EnvMap& map);
// The process environment as name/value pairs (entries that are not UTF-8 left out).
EnvPairs process_environment();

// QEL_DATA_DIR when set and not empty (unchanged, no trimming), else "data".
std::filesystem::path data_dir();

}  // namespace qel
