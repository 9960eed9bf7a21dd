#pragma once
// The plain layout of a double, for sentences meant to be read by the operator: the shortest
// digits that read back to the same double, never an exponent, no fractional part for a whole
// value, and the sign of a negative zero kept ("0", "1.5", "0.0000001", "-0",
// "25000000000000000"). Not-a-number prints "NaN", the infinities "inf" and "-inf".
#include <string>

namespace qel {

void write_plain_double(std::string& out, double v);
std::string format_plain_double(double v);

// A fixed number of decimals (0 to 30): the exact binary value rounded to that place, ties to
// even on the exact value (65000.04 -> "65000.0", 99.96 -> "100.0", 12.5 -> "12", 0.125 -> "0.12";
// 2.675 -> "2.67", since that double lies below 2.675). A negative value keeps its sign when it
// rounds to zero ("-0.0"). Not-a-number prints "NaN", the infinities "inf" and "-inf".
void write_fixed(std::string& out, double v, int decimals);
std::string format_fixed(double v, int decimals);

}  // namespace qel
