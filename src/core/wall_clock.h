#pragma once
// The one wall clock of the system: whole milliseconds since 1970 UTC. Callers take it as an
// injectable function so tests can give their own time.
#include <cstdint>

namespace qel {

// Whole milliseconds of the wall clock since 1970 UTC, 0 before 1970.
std::int64_t wall_clock_ms();

}  // namespace qel
