#pragma once
// The market-data sources the terminal knows (a fixed catalogue compiled in) and the state of
// the sibling recorder tool, judged at each request from the status file it rewrites while it
// runs ("status.json" of the data directory).
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/reader.h"

namespace qel::sources {

// A status published this long ago or longer is stale.
inline constexpr std::int64_t kRecorderStaleAfterMs = 15'000;

// The command line that builds the recorder (a cargo package of its own workspace) in release
// mode and starts it against the data directory "data".
inline constexpr std::string_view kRecorderCommand = "cargo run --release -p qel-recorder -- --data-dir data";

// <data_dir>/status.json
std::filesystem::path recorder_status_path(const std::filesystem::path& data_dir);

// The answer object of a recorder whose file gives nothing: schema_version 1, recorder
// (`state`: "not_started" or "unreadable"), live false, status_file, explanation, streams [].
Json absent_recorder_status(const std::filesystem::path& path, std::string_view state, std::string explanation);

// The recorder's status as the page sees it: the recorder's own object with status_file,
// age_ms, stale_after_ms, live, recorder and (when not live) explanation set in place; a JSON
// value that is not an object as it is; a missing or unreadable file as absent_recorder_status.
// `now_ns`: the system clock in ns since 1970 (0 before 1970). Never fails.
Json read_recorder_status(const std::filesystem::path& path, std::int64_t now_ns);

// The system clock in ns since 1970, 0 before 1970.
std::int64_t wall_clock_ns();

// The catalogue: {"providers": [seven rows], "coverage_note": text}.
Json data_sources_json();

}  // namespace qel::sources
