#pragma once
// Stand-ins for the footprint tests: a temporary directory, and archiver programs written as
// shell scripts that record their arguments and working directory and exit with a chosen code.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qel::testing {

class FootprintTempDir {
 public:
  FootprintTempDir() {
    static std::atomic<int> n{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qel-fp-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~FootprintTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// <root>/target/release/<name>: appends "cwd=<dir>" and one "arg=<value>" line per argument to
// <root>/<name>.calls, prints to both output streams, and exits with `code`.
inline void write_archiver_stub(const std::filesystem::path& root, const std::string& name, int code) {
  const auto dir = root / "target" / "release";
  std::filesystem::create_directories(dir);
  const auto script = dir / name;
  const auto log = root / (name + ".calls");
  std::ofstream(script) << "#!/bin/sh\n"
                        << "{ echo \"cwd=$(pwd)\"; for a in \"$@\"; do echo \"arg=$a\"; done; echo end; } >> '"
                        << log.string() << "'\n"
                        << "echo noise; echo noise >&2\n"
                        << "exit " << code << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// The recorded calls of a stub, one string per call ("cwd=...\narg=...\n").
inline std::vector<std::string> archiver_calls(const std::filesystem::path& root, const std::string& name) {
  std::ifstream in(root / (name + ".calls"));
  std::vector<std::string> calls;
  std::string line, cur;
  while (std::getline(in, line)) {
    if (line == "end") {
      calls.push_back(cur);
      cur.clear();
    } else {
      cur += line + "\n";
    }
  }
  return calls;
}

}  // namespace qel::testing
