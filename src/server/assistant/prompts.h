#pragma once
// The two texts of an assistant run: the system prompt (the fixed "system.md", the operator's
// playbook and the two newest trade notes) and the user prompt (the mode's prompt file, the
// page's market snapshot and the request). Everything is read afresh at every request.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace qel::assistant {

enum class Mode { Overview, Chat };

// "overview" or "chat".
std::string_view mode_name(Mode mode);

// The prompt folder "assistant": beside the configuration directory, then in the working
// directory, then the relative path; the first whose "system.md" is a regular file.
std::optional<std::filesystem::path> find_prompt_dir(const std::filesystem::path& config_dir);

// A whole file as UTF-8 text; the failure is the system's error text, or "stream did not
// contain valid UTF-8".
Expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// "system.md", then the playbook, then the newest two trade notes of the research folder
// beside the prompt folder; fails only when "system.md" cannot be read ("cannot read {}: {}").
Expected<std::string, std::string> build_system_prompt(const std::filesystem::path& prompt_dir);

// The mode's prompt text, the snapshot and the request; `question` is used for chat only.
std::string build_user_prompt(std::string_view mode_prompt, std::string_view snapshot, Mode mode,
                              std::string_view question);

// The fixed heading block before the trade notes (191 bytes).
inline constexpr std::string_view kNotesHeading =
    "\n\n# The operator's most recent trade journal entries\n\nWritten after each trade from the terminal's own "
    "capture. Useful for how the operator reads a setup; the market facts in them are dated.\n";
inline constexpr std::size_t kNoteChars = 12'000;

}  // namespace qel::assistant
