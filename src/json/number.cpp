#include "json/number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace qel {
namespace {

// Values with at most nine fractional digits and a magnitude from 1e-5 to below 2^21 (every
// Decimal divided by 1e9 that a price or volume can be) print straight from their count of
// 1e-9: in that range two such values are more than one unit in the last place apart, so the
// nine-digit decimal that reads back to the double is its shortest round-trip text.
bool write_nine_decimals(char*& p, double mag) {
  if (!(mag >= 1e-5 && mag < 2097152.0)) return false;
  double scaled = mag * 1e9;
  auto count = static_cast<std::uint64_t>(scaled + 0.5);
  if (static_cast<double>(count) / 1e9 != mag) return false;
  std::uint64_t whole = count / 1000000000u;
  auto frac = static_cast<std::uint32_t>(count % 1000000000u);
  p = std::to_chars(p, p + 8, whole).ptr;
  *p++ = '.';
  if (frac == 0) {
    *p++ = '0';
    return true;
  }
  char digits[9];
  for (int k = 8; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = 9;
  while (digits[n - 1] == '0') --n;
  std::memcpy(p, digits, n);
  p += n;
  return true;
}

}  // namespace

void write_double(std::string& out, double v, ExponentStyle style) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char text[kMaxDoubleText + 8];
  char* p = text;
  if (std::signbit(v)) *p++ = '-';
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    out.append(text, p + 3 - text);
    return;
  }
  if (write_nine_decimals(p, std::fabs(v))) {
    out.append(text, p - text);
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde+XX" or "de-XX".
  char sci[kMaxDoubleText];
  auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(v), std::chars_format::scientific);
  const char* end = res.ptr;
  char digits[20];
  int n = 0;
  const char* s = sci;
  for (; s < end && *s != 'e'; ++s) {
    if (*s != '.') digits[n++] = *s;
  }
  // s points at 'e', then the sign and at least two digits.
  ++s;
  bool neg_exp = *s == '-';
  ++s;
  int e = 0;
  for (; s < end; ++s) e = e * 10 + (*s - '0');
  if (neg_exp) e = -e;

  if (e >= -5 && e <= 15) {
    if (e < 0) {
      *p++ = '0';
      *p++ = '.';
      for (int z = 0; z < -e - 1; ++z) *p++ = '0';
      std::memcpy(p, digits, n);
      p += n;
    } else if (n <= e + 1) {
      std::memcpy(p, digits, n);
      p += n;
      for (int z = 0; z < e + 1 - n; ++z) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, digits, e + 1);
      p += e + 1;
      *p++ = '.';
      std::memcpy(p, digits + e + 1, n - (e + 1));
      p += n - (e + 1);
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, n - 1);
      p += n - 1;
    }
    *p++ = 'e';
    if (e < 0) {
      *p++ = '-';
    } else if (style == ExponentStyle::Signed) {
      *p++ = '+';
    }
    p = std::to_chars(p, text + sizeof text, e < 0 ? -e : e).ptr;
  }
  out.append(text, p - text);
}

std::string format_double(double v, ExponentStyle style) {
  std::string out;
  write_double(out, v, style);
  return out;
}

}  // namespace qel
