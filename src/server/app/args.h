#pragma once
// The command line of qel-server: its fields, defaults, the argument table and the usage text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::app {

struct ServerArgs {
  std::uint16_t port = 8787;
  std::filesystem::path config_dir = "config";
  std::filesystem::path ui_dir = "ui/dist";
  std::filesystem::path data_dir = "data";
  std::filesystem::path footprint = "ui/public/data/footprint.json";
  std::optional<std::string> upstream;
  std::optional<std::string> fill_from;
};

// The defaults with the process environment: the data directory (QEL_DATA_DIR), QEL_UPSTREAM
// and QEL_FILL_FROM (each only when set, not empty and valid UTF-8).
ServerArgs default_server_args();

struct ArgsOutcome {
  enum class Kind { Run, Usage, Refused };
  Kind kind = Kind::Run;
  ServerArgs args;      // Run
  std::string refusal;  // Refused: the message logged at ERROR
};

// Reads the arguments (the program's name left out) over `defaults`, left to right; the first
// refusal ends the reading; -h/--help ends it with Usage, later arguments unread.
ArgsOutcome parse_server_args(const std::vector<std::string>& argv, ServerArgs defaults);

// Two lines, each ended by a line feed.
std::string_view usage_text();

}  // namespace qel::app
