#include "core/wide.h"

namespace qel {

std::string u128_to_string(u128 v) {
  char buf[40];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string out;
  out.reserve(n);
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

std::string i128_to_string(i128 v) {
  if (v >= 0) return u128_to_string(static_cast<u128>(v));
  // Appending to "-" (rather than inserting before the digits) also keeps GCC 12's false
  // -Wrestrict warning on string insertion away.
  std::string out = "-";
  out += u128_to_string(0 - static_cast<u128>(v));
  return out;
}

}  // namespace qel
