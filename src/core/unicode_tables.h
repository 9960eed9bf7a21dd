#pragma once
// Generated Unicode tables (see tools/unicode/gen_unicode_tables.py); used by text.cpp only.
#include <cstddef>
#include <cstdint>

namespace qel::unicode {

struct CaseMapping {
  char32_t from;
  char32_t to[3];
  std::uint8_t len;
};

struct CodeRange {
  char32_t lo;
  char32_t hi;  // inclusive
};

extern const char kUnicodeVersion[];
// Sorted by `from`.
extern const CaseMapping kUpperMappings[];
extern const std::size_t kUpperMappingCount;
// Sorted by `from`.
extern const CaseMapping kLowerMappings[];
extern const std::size_t kLowerMappingCount;
// Sorted, disjoint.
extern const CodeRange kNotPrintable[];
extern const std::size_t kNotPrintableCount;

}  // namespace qel::unicode
