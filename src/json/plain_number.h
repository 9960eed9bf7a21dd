#pragma once
// The plain layout of a double, for sentences meant to be read by the operator: the shortest
// digits that read back to the same double, never an exponent, no fractional part for a whole
// value, and the sign of a negative zero kept ("0", "1.5", "0.0000001", "-0",
// "25000000000000000"). Not-a-number prints "NaN", the infinities "inf" and "-inf".
#include <string>

namespace qel {

void write_plain_double(std::string& out, double v);
std::string format_plain_double(double v);

}  // namespace qel
