/*
 * Builds the two prompt texts of an assistant run from files on disk. find_prompt_dir picks the
 * prompt folder. build_system_prompt reads "system.md" from that folder, appends the optional
 * playbook, then scans two note folders under "research" beside the prompt folder, orders their
 * notes by last write time and appends the newest two, each cut to kNoteChars characters.
 * build_user_prompt reads no files: it only joins the mode prompt, the snapshot and the request.
 * read_text_file is the shared reader, and it refuses content that is not UTF-8.
 */
#include "server/assistant/prompts.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/child/child.h"
#include "server/assistant/run.h"
#include "store/file_io.h"

namespace qel::assistant {
namespace {

namespace fs = std::filesystem;

// Uses the error_code overload, so a missing path or a permission error counts as "not a file" and
// nothing is thrown.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The extension is exactly "md" (a name that is only ".md" has none), and the name is not
// "readme.md" in any ASCII case.
bool is_note_name(std::string_view name) {
  // The last dot decides the extension, so "a.b.md" qualifies; dot == 0 refuses ".md", which has
  // no extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "md") return false;
  // Only a 9-byte name can match "readme.md", so other lengths skip the case-insensitive compare;
  // "README.MD" has 9 bytes, matches and is refused.
  if (name.size() != 9) return true;
  return !ascii_iequals(name, "readme.md");
}

// written holds the raw tick count of the file clock and is only compared with other candidates,
// never shown.
struct Candidate {
  fs::path path;
  std::int64_t written = 0;
};

// Not recursive. A folder that cannot be opened adds nothing, an iteration error stops the scan
// but keeps what was gathered, and a file whose write time cannot be read is skipped.
void collect(const fs::path& folder, std::vector<Candidate>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!is_note_name(name)) continue;
    std::error_code tec;
    const auto written = it->last_write_time(tec);
    if (tec) continue;
    out.push_back({it->path(), static_cast<std::int64_t>(written.time_since_epoch().count())});
  }
}

}  // namespace

// Any mode other than Overview yields "chat".
std::string_view mode_name(Mode mode) { return mode == Mode::Overview ? "overview" : "chat"; }

std::optional<fs::path> find_prompt_dir(const fs::path& config_dir) {
  std::vector<fs::path> candidates;
  fs::path config = config_dir;
  // A path with a trailing separator has no file name: "/etc/qel/" becomes "/etc/qel", so the
  // first candidate is "/etc/assistant".
  if (!config.has_filename() && config.has_relative_path()) config = config.parent_path();
  // The root or an empty path has no relative part and gives no "beside" candidate.
  if (config.has_relative_path()) candidates.push_back(config.parent_path() / "assistant");
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // If the working directory cannot be read, this candidate is skipped; the bare relative path
  // below is still tried.
  if (!ec) candidates.push_back(cwd / "assistant");
  candidates.push_back("assistant");
  // The first candidate whose "system.md" is a regular file wins; the others are not checked.
  for (const fs::path& c : candidates)
    if (is_file(c / "system.md")) return c;
  return std::nullopt;
}

Expected<std::string, std::string> read_text_file(const fs::path& path) {
  auto bytes = store_detail::read_whole_file(path);
  if (!bytes) {
    const IoError& e = bytes.error();
    // An OS error is turned into the system's text for its code; other kinds carry their own
    // message.
    return unexpected(e.kind == IoError::Kind::Os ? platform::os_error_text(e.code) : e.message);
  }
  // The whole content must be valid UTF-8; nothing partial is returned.
  if (!is_utf8(*bytes)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

Expected<std::string, std::string> build_system_prompt(const fs::path& prompt_dir) {
  const fs::path system_file = prompt_dir / "system.md";
  auto system = read_text_file(system_file);
  if (!system) return unexpected(fmt::format("cannot read {}: {}", system_file.string(), system.error()));
  std::string out = std::move(*system);
  // The playbook is optional: if it cannot be read or is not UTF-8, both it and its separator are
  // left out without an error.
  if (auto playbook = read_text_file(prompt_dir / "playbook.md")) {
    out += "\n\n";
    out += *playbook;
  }

  // "/srv/assistant" gives "/srv/research"; a prompt folder with no relative part is used as its
  // own parent.
  const fs::path parent = prompt_dir.has_relative_path() ? prompt_dir.parent_path() : prompt_dir;
  const fs::path research = parent / "research";
  std::vector<Candidate> candidates;
  collect(research / "successful trade history", candidates);
  collect(research / "failed trade history", candidates);
  // Newest first. stable_sort keeps successful notes ahead of failed ones when their times tie,
  // because they are collected first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
  // The two are chosen before reading, so if one of them fails to read at the check below, no
  // older note replaces it.
  if (candidates.size() > 2) candidates.resize(2);

  std::string notes;
  for (const Candidate& c : candidates) {
    auto text = read_text_file(c.path);
    if (!text) continue;
    notes += "\n## ";
    notes += utf8_lossy(c.path.filename().string());
    notes += "\n\n";
    // The cut counts UTF-8 characters, so a note can keep more than 12,000 bytes.
    notes += truncate_chars(*text, kNoteChars);
    notes += "\n";
  }
  // The heading is added only when at least one note was read.
  if (!notes.empty()) {
    out += kNotesHeading;
    out += notes;
  }
  return out;
}

// The parts are joined as they are, with no escaping; in overview mode `question` is ignored.
std::string build_user_prompt(std::string_view mode_prompt, std::string_view snapshot, Mode mode,
                              std::string_view question) {
  std::string out(mode_prompt);
  out += "\n\n# LIVE MARKET SNAPSHOT\n\n";
  out += snapshot;
  out += "\n\n# REQUEST\n\n";
  if (mode == Mode::Overview) {
    out += "Produce the market overview now.";
  } else {
    out += "The operator asks:\n\n";
    out += question;
  }
  out += "\n";
  return out;
}

}  // namespace qel::assistant
