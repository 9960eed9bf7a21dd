// libFuzzer target: every input goes to all sixteen venue frame decoders and their callbacks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ingest/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  std::string problem = qel::fuzz::check_decoders(frame);
  if (!problem.empty()) {
    std::fprintf(stderr, "decoder check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
