/*
 * Owns the memory blocks that hold a RawFile's decompressed text. new_raw_block picks the heap,
 * the process-wide pool or a fresh huge-page-aligned mapping by size, and records the choice as
 * the byte count in the block's deleter; BlockFree later uses that count to free, return to the
 * pool or unmap. BlockWriter grows the text by asking new_raw_block for a fresh block whenever its
 * current one runs short.
 */
#include "store/raw_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace qel {

namespace store_detail {
namespace {

constexpr std::size_t kHugePage = 2 << 20;
constexpr std::size_t kPoolBlocks = 32;  // at most 256 MiB kept for reuse

char* map_block(std::size_t size) {
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto addr = reinterpret_cast<std::uintptr_t>(raw);
  // Mapping one huge page more than needed guarantees an aligned range of `size` bytes inside; the
  // unaligned head and the tail are unmapped. If addr is already aligned, the head is empty and
  // the tail is the whole extra 2 MiB.
  std::uintptr_t aligned = (addr + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > addr) ::munmap(raw, aligned - addr);
  std::size_t tail = (addr + size + kHugePage) - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  char* p = reinterpret_cast<char*>(aligned);
  ::madvise(p, size, MADV_HUGEPAGE);
  return p;
}

class BlockPool {
 public:
  char* take() {
    std::lock_guard<std::mutex> g(mutex_);
    if (free_.empty()) return nullptr;
    char* p = free_.back();
    free_.pop_back();
    return p;
  }
  bool give(char* p) {
    std::lock_guard<std::mutex> g(mutex_);
    if (free_.size() >= kPoolBlocks) return false;
    free_.push_back(p);
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<char*> free_;
};

BlockPool& pool() {
  static BlockPool* p = new BlockPool();  // never destroyed: blocks may be freed at exit
  return *p;
}

}  // namespace

char* new_raw_block(RawFile& file, std::size_t size) {
  if (size < kHugePage) {
    char* p = static_cast<char*>(std::malloc(size));
    if (!p) throw std::bad_alloc();
    file.storage.emplace_back(p, raw_detail::BlockFree{0});
    return p;
  }
  // For example, 5 MiB becomes 6 MiB; an 8 MiB request stays 8 MiB, so it can reuse a pooled
  // block.
  size = (size + kHugePage - 1) / kHugePage * kHugePage;
  char* p = size == kRawBlockSize ? pool().take() : nullptr;
  if (!p) p = map_block(size);
  file.storage.emplace_back(p, raw_detail::BlockFree{size});
  return p;
}

void reserve_lines(RawFile& file, std::size_t count) {
  if (count <= file.lines.capacity()) return;
  file.lines.reserve(count);
  std::size_t bytes = file.lines.capacity() * sizeof(RawLine);
  // Only whole aligned huge pages inside the buffer are advised; below 4 MiB there may be none.
  if (bytes < 2 * kHugePage) return;
  auto start = reinterpret_cast<std::uintptr_t>(file.lines.data());
  std::uintptr_t from = (start + kHugePage - 1) & ~(kHugePage - 1);
  std::uintptr_t to = (start + bytes) & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

BlockWriter::BlockWriter(RawFile& file, std::size_t first_block) : file_(file) {
  cap_ = first_block;
  block_ = new_raw_block(file_, cap_);
}

char* BlockWriter::room(std::size_t n) {
  if (cap_ - used_ < n) {
    std::size_t keep = used_ - mark_;
    // The old block stays in file.storage, so payloads already pointing into it stay valid. For
    // example, keep 3 MiB and n 64 KiB give max(8 MiB, 6 MiB + 64 KiB) = 8 MiB.
    std::size_t size = std::max(kRawBlockSize, 2 * keep + n);
    char* fresh = new_raw_block(file_, size);
    std::memcpy(fresh, block_ + mark_, keep);
    block_ = fresh;
    cap_ = size;
    used_ = keep;
    mark_ = 0;
  }
  return block_ + used_;
}

}  // namespace store_detail

void raw_detail::BlockFree::operator()(char* p) const noexcept {
  // Zero marks a heap block. Only full-size blocks go back to the pool, and once the pool holds 32
  // they are unmapped instead.
  if (bytes == 0) {
    std::free(p);
  } else if (bytes != store_detail::kRawBlockSize || !store_detail::pool().give(p)) {
    ::munmap(p, bytes);
  }
}

}  // namespace qel
