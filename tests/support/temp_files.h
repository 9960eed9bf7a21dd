#pragma once
// A fresh folder for a test under the system's temporary folder (files in it are read and
// written with store_test::read_file and write_file).
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "store/temp_dir.h"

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

}  // namespace qel::test
