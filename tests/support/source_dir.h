#pragma once
// The checked-in files beside the tests: CTest gives each test the source tree's root in
// QEL_SOURCE_DIR (a compiler cache may make __FILE__ relative, so it cannot serve).
#include <cstdlib>
#include <filesystem>

namespace qel::test {

inline std::filesystem::path source_path(const std::filesystem::path& relative) {
  const char* root = std::getenv("QEL_SOURCE_DIR");
  return std::filesystem::path(root && *root ? root : ".") / relative;
}

}  // namespace qel::test
