#pragma once
// One registry of write locks for the whole process, keyed by the resolved file path, so that
// writers of one document are serialised whichever store object they go through.
#include <filesystem>
#include <mutex>

namespace qel::store_detail {

// The path made absolute and resolved through existing symbolic links, so that two spellings of
// one file give one key.
std::filesystem::path resolve_for_lock(const std::filesystem::path& path);

// Holds the lock of `path` (already resolved) for its lifetime. Never fails.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& resolved);
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace qel::store_detail
