#pragma once
// 64-bit FNV-1a: the content hash of stored documents and cache keys.
#include <cstdint>
#include <string_view>

namespace qel {

inline constexpr std::uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

// Continues a running hash with more bytes (start from kFnv64Offset).
constexpr std::uint64_t fnv1a64_update(std::uint64_t hash, std::string_view bytes) {
  for (char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= kFnv64Prime;
  }
  return hash;
}

constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  return fnv1a64_update(kFnv64Offset, bytes);
}

}  // namespace qel
