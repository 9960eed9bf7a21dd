// libFuzzer target: the frame reader alone, skipping one whole value, checked against nlohmann.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ingest/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string problem = qel::fuzz::check_reader(text);
  if (!problem.empty()) {
    std::fprintf(stderr, "reader check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
