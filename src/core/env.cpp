/*
 * Builds the settings map from a directory's ".env" file and the process environment. The
 * environment is applied second, so its non-empty values replace the file's. parse_env_text reads
 * one KEY=VALUE per line and skips blank lines, comments and lines without '='.
 * process_environment reads the C environ array into name/value pairs.
 */
#include "core/env.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text.h"

extern char** environ;

namespace qel {
namespace {

// Strips all leading and trailing copies of the quote, paired or not, so an opening quote with no
// closing one is still removed.
std::string_view strip_all(std::string_view v, char quote) {
  while (!v.empty() && v.front() == quote) v.remove_prefix(1);
  while (!v.empty() && v.back() == quote) v.remove_suffix(1);
  return v;
}

bool read_whole(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  // The error_code overload reports a missing path or a directory as false instead of throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

void parse_env_text(std::string_view text, EnvMap& map) {
  while (!text.empty()) {
    std::string_view line = text;
    if (auto lf = text.find('\n'); lf != std::string_view::npos) {
      line = text.substr(0, lf);
      text.remove_prefix(lf + 1);
      // Drops one carriage return per line, so CRLF files read like LF files.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
      text = {};
    }
    line = trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    // The split is at the first '=', so a value may itself contain '='.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_white_space(line.substr(0, eq));
    std::string_view value = trim_white_space(line.substr(eq + 1));
    // Double quotes are stripped before single ones, and white space inside the quotes is then
    // trimmed.
    value = strip_all(value, '"');
    value = strip_all(value, '\'');
    value = trim_white_space(value);
    // An empty value is skipped, so an earlier line's value for the same key stays in place.
    if (value.empty()) continue;
    map.insert_or_assign(std::string(key), std::string(value));
  }
}

EnvPairs process_environment() {
  EnvPairs out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    std::string_view value = entry.substr(eq + 1);
    if (!is_utf8(name) || !is_utf8(value)) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

EnvMap load_env_map(const std::filesystem::path& dir, const EnvPairs& environment) {
  EnvMap map;
  std::string text;
  if (read_whole(dir / ".env", text) && is_utf8(text)) parse_env_text(text, map);
  for (const auto& [name, value] : environment) {
    std::string_view trimmed = trim_white_space(value);
    // A blank variable does not erase the value read from the file.
    if (trimmed.empty()) continue;
    map.insert_or_assign(name, std::string(trimmed));
  }
  return map;
}

EnvMap load_env_map(const std::filesystem::path& dir) {
  return load_env_map(dir, process_environment());
}

std::filesystem::path data_dir() {
  const char* v = std::getenv("QEL_DATA_DIR");
  if (v != nullptr && *v != '\0') return std::filesystem::path(v);
  return std::filesystem::path("data");
}

}  // namespace qel
