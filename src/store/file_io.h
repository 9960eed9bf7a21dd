#pragma once
// File primitives shared by the store's readers and writers: whole-file reads, descriptors
// closed on every path, writes and flushes resumed after signals, and the durable append of
// the JSON-lines logs. Every error is the system's IoError.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/expected.h"
#include "store/io_error.h"

namespace qel::store_detail {

// The file's whole content; a read interrupted by a signal is resumed.
Expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// A file descriptor that is closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a deferred write error shows up here).
  int close_checked();

 private:
  int fd_;
};

// open(2), resumed after a signal.
int open_retry(const char* path, int flags, mode_t mode = 0);
// Writes all bytes; an interrupted write is resumed, a write that takes nothing fails. 0 or errno;
// `written` (when given) tells how many bytes went out.
int write_all(int fd, std::string_view bytes, std::size_t* written = nullptr);
// fsync(2), resumed after a signal. 0 or errno.
int fsync_retry(int fd);
// Creates the folders above `path` that are missing, each new folder's name flushed to the disk
// with the folder that holds it.
Expected<void, IoError> create_parents(const std::filesystem::path& path);
// Flushes the folder that holds `path` (a created or renamed name lives there).
Expected<void, IoError> sync_parent(const std::filesystem::path& path);

// Appends `bytes` to the file at `path` in one write, creating its folders and the file as
// needed, and returns only once the bytes (and a new file's name) are on the disk. With
// `end_torn_line`, a file whose last byte is not a line feed (a hand edit) gets one first, in
// the same write, so the two lines stay apart. A write that fails or stops short is cut back
// to the old length, so no part of a record stays behind for the next one to run into.
Expected<void, IoError> append_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool end_torn_line);

}  // namespace qel::store_detail

namespace qel {

// A file's last-write time in ns since 1970, exact for every time a file system can hold (a
// signed 64-bit count would overflow from the year 2262 on).
inline __int128 modified_ns(const struct stat& st) {
  return static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace qel
