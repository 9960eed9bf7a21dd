/*
 * Prints doubles for people to read: write_plain_double takes the shortest round-trip digits from
 * the JSON printer and relays them without an exponent or a whole value's ".0"; write_fixed rounds
 * to a chosen count of decimals through std::to_chars, and the format_ functions return what the
 * write_ functions append.
 */
#include "json/plain_number.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

#include "json/number.h"

namespace qel {

void write_plain_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // The JSON printer chooses the shortest digits; only their layout is redone here.
  char buf[kMaxDoubleText + 8];
  std::string json;
  json.reserve(sizeof buf);
  // Short style signs only a negative exponent, so the parse below needs no '+' case.
  write_double(json, v, ExponentStyle::Short);
  std::string_view t(json);
  // A negative zero comes back as "-0.0": the sign is kept here and the ".0" dropped below, giving
  // "-0".
  if (!t.empty() && t[0] == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  const std::size_t e_at = t.find('e');
  if (e_at == std::string_view::npos) {
    // Plain already: only a whole value's ".0" goes.
    if (t.size() >= 2 && t.substr(t.size() - 2) == ".0") t.remove_suffix(2);
    out += t;
    return;
  }
  // "d.ddde-7" / "d.ddde16": the digits without the point, and where the point belongs.
  std::string_view mantissa = t.substr(0, e_at);
  int exp = 0;
  bool neg = false;
  std::size_t i = e_at + 1;
  if (i < t.size() && t[i] == '-') {
    neg = true;
    ++i;
  }
  for (; i < t.size(); ++i) exp = exp * 10 + (t[i] - '0');
  if (neg) exp = -exp;
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') buf[n++] = c;
  }
  const std::string_view digits(buf, n);
  // 1e-7 gives digits "1" and exp -7, so the output is "0.", six zeros, then "1".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - n, '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp) + 1);
  }
}

std::string format_plain_double(double v) {
  std::string out;
  write_plain_double(out, v);
  return out;
}

void write_fixed(std::string& out, double v, int decimals) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  // Clamped to 0..30, the fraction room reserved in buf.
  decimals = decimals < 0 ? 0 : decimals > 30 ? 30 : decimals;
  // The largest double has 309 digits before the point.
  char buf[309 + 1 + 30 + 8];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

std::string format_fixed(double v, int decimals) {
  std::string out;
  write_fixed(out, v, decimals);
  return out;
}

}  // namespace qel
