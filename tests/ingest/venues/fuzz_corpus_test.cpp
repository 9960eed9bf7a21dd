// Replays the checked-in fuzz seed corpus and every saved finding through the fuzz targets'
// checks, so they run in the ordinary (GCC) test suite too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ingest/fuzz_checks.h"

namespace qel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Files of fuzz/corpus/<target>/ and fuzz/findings/<target>-*.
std::vector<fs::path> inputs(const std::string& target) {
  const char* root = std::getenv("QEL_SOURCE_DIR");
  std::vector<fs::path> out;
  if (!root) return out;
  fs::path corpus = fs::path(root) / "fuzz" / "corpus" / target;
  if (fs::exists(corpus))
    for (const auto& e : fs::directory_iterator(corpus)) out.push_back(e.path());
  fs::path findings = fs::path(root) / "fuzz" / "findings";
  if (fs::exists(findings))
    for (const auto& e : fs::directory_iterator(findings))
      if (e.path().filename().string().rfind(target + "-", 0) == 0) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FuzzCorpus, DecodersHoldTheirChecks) {
  auto files = inputs("decoders");
  if (files.empty()) GTEST_SKIP() << "QEL_SOURCE_DIR not set or no corpus";
  for (const fs::path& f : files) EXPECT_EQ(fuzz::check_decoders(slurp(f)), "") << f;
}

TEST(FuzzCorpus, ReaderAgreesWithNlohmann) {
  auto files = inputs("reader");
  if (files.empty()) GTEST_SKIP() << "QEL_SOURCE_DIR not set or no corpus";
  for (const fs::path& f : files) EXPECT_EQ(fuzz::check_reader(slurp(f)), "") << f;
}

}  // namespace
}  // namespace qel
