#pragma once
// Storage blocks of the raw-file reader: the decompressed text is written straight into them
// and the payloads of a RawFile point into them.
#include <cstddef>

#include "store/raw_file.h"

namespace qel::store_detail {

inline constexpr std::size_t kRawBlockSize = 8 << 20;

// A block of at least `size` bytes, uninitialised, owned by `file`. Full-size blocks come from
// a small process-wide pool of blocks already faulted in (a busy hour is hundreds of MB of text,
// and the live refresh reads the newest files again and again); others are mapped on huge-page
// boundaries (large) or taken from the heap (small).
char* new_raw_block(RawFile& file, std::size_t size);

// Reserves room for `count` lines in file.lines; a large list is offered to transparent huge
// pages as well, so that filling it does not fault thousands of small pages in.
void reserve_lines(RawFile& file, std::size_t count);

// Writes a growing text into the blocks of a RawFile, keeping the bytes from a mark onwards
// contiguous: when a block runs out of room, the bytes after the mark move to a fresh block.
class BlockWriter {
 public:
  BlockWriter(RawFile& file, std::size_t first_block);
  // At least `n` writable bytes at the end of the text.
  char* room(std::size_t n);
  void advance(std::size_t n) { used_ += n; }
  char* base() const { return block_; }
  std::size_t used() const { return used_; }
  std::size_t mark() const { return mark_; }
  void set_mark(std::size_t at) { mark_ = at; }
  // Forgets everything written after the mark.
  void rewind_to_mark() { used_ = mark_; }

 private:
  RawFile& file_;
  char* block_ = nullptr;
  std::size_t cap_ = 0, used_ = 0, mark_ = 0;
};

}  // namespace qel::store_detail
