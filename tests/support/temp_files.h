#pragma once
// Files for tests: a fresh folder under the system's temporary folder, a file read whole, a
// file written whole (its folders made first).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qel::test {

// A new empty folder "qel-<what>-<pid>-<n>", unique within the process.
inline std::filesystem::path unique_temp_dir(const char* what) {
  static std::atomic<int> n{0};
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              (std::string("qel-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The file's bytes, or "" when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace qel::test
