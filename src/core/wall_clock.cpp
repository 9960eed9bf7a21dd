/*
 * Reads the system clock as whole milliseconds since 1970, with earlier instants clamped to zero.
 */
#include "core/wall_clock.h"

#include <chrono>

namespace qel {

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Clamping first keeps truncating division from rounding negatives toward zero.
  return ns < 0 ? 0 : ns / 1'000'000;
}

}  // namespace qel
