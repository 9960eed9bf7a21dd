/*
 * Strictly validates UTF-8, rejecting overlong forms, surrogates and values above U+10FFFF, and
 * stops at the first bad sequence with its offset and the length of its longest valid prefix.
 * utf8_fault_text turns that fault into a message, with the index shifted by a caller's base
 * offset.
 */
#include "store/utf8_scan.h"

#include <cstring>

#include <fmt/format.h>

namespace qel::store_detail {

namespace {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

bool scan_utf8(const char* text, std::size_t n, Utf8Fault& fault) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs, 16 bytes at a time.
    while (i + 16 <= n) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      // Any high bit in either 8-byte word leaves the fast path; memcpy avoids unaligned loads.
      if (((a | b) & 0x8080808080808080ULL) != 0) break;
      i += 16;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The second byte's range is narrowed here: E0 and F0 exclude overlong forms, ED excludes
      // surrogates, and F4 stops at U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      fault = {i, 1};
      return false;
    }
    // Check the continuation bytes that are present; the maximal valid prefix decides the
    // reported length.
    for (std::size_t k = 1; k <= need; ++k) {
      // Running out of text reports length 0, so bytes 61 E2 82 give {1, 0}; a bad byte at
      // position k gives length k, so E2 41 gives {i, 1}.
      if (i + k >= n) {
        fault = {i, 0};
        return false;
      }
      unsigned char d = p[i + k];
      bool ok = k == 1 ? (d >= lo && d <= hi) : is_cont(d);
      if (!ok) {
        fault = {i, k};
        return false;
      }
    }
    i += need + 1;
  }
  return true;
}

std::string utf8_fault_text(const Utf8Fault& fault, std::size_t base) {
  if (fault.length == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", base + fault.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, base + fault.index);
}

}  // namespace qel::store_detail
