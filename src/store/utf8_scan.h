#pragma once
// Fast strict UTF-8 validation that says where and how a text goes wrong (the raw-file reader
// checks hundreds of MB with it, so plain ASCII runs are skipped a word at a time).
#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::store_detail {

struct Utf8Fault {
  std::size_t index = 0;   // offset of the first byte of the bad sequence
  std::size_t length = 0;  // bytes of the invalid sequence; 0: the text ends inside a sequence
};

// True when [p, p+n) is valid UTF-8; else false with the first fault.
bool scan_utf8(const char* p, std::size_t n, Utf8Fault& fault);

// "invalid utf-8 sequence of 1 bytes from index 5" / "incomplete utf-8 byte sequence from index 7",
// with `base` added to the index.
std::string utf8_fault_text(const Utf8Fault& fault, std::size_t base);

}  // namespace qel::store_detail
