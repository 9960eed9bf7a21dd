#include "store/path_lock.h"

#include <array>
#include <system_error>

#include "core/fnv.h"

namespace qel::store_detail {

namespace {

// A fixed table of mutexes, one chosen by the hash of the path: no entry is ever created or
// removed, and two paths that share a slot are merely serialised together. A holder takes one
// slot at a time, so there is no lock order to keep.
constexpr std::size_t kSlots = 256;

std::array<std::mutex, kSlots>& slots() {
  static std::array<std::mutex, kSlots> table;
  return table;
}

}  // namespace

std::filesystem::path resolve_for_lock(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) {
    resolved = std::filesystem::absolute(path, ec);
    if (ec) resolved = path;
    resolved = resolved.lexically_normal();
  }
  return resolved;
}

PathLock::PathLock(const std::filesystem::path& resolved)
    : lock_(slots()[fnv1a64(resolved.native()) % kSlots]) {}

}  // namespace qel::store_detail
