#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qel::store_detail {

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::close_checked() {
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

int open_retry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int write_all(int fd, std::string_view bytes, std::size_t* written) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  int err = 0;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (written) *written = bytes.size() - left;
  return err;
}

int fsync_retry(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

Expected<void, IoError> create_parents(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return {};
  // The folders missing now, nearest first: each new one's name lives in the folder above it.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (std::filesystem::path dir = parent; !dir.empty() && !std::filesystem::exists(dir, ec);
       dir = dir.parent_path()) {
    missing.push_back(dir);
    if (dir == dir.parent_path()) break;
  }
  std::filesystem::create_directories(parent, ec);
  if (ec) return unexpected(IoError::from_errno(ec.value()));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto flushed = sync_parent(*it); !flushed) return flushed;
  }
  return {};
}

Expected<void, IoError> sync_parent(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd dfd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return unexpected(IoError::from_errno(errno));
  if (int err = fsync_retry(dfd.get())) return unexpected(IoError::from_errno(err));
  return {};
}

namespace {

// Opens a file for appending (and reading its last byte), creating it when missing; `created`
// tells whether it may be new (its folder then needs flushing).
int open_for_append(const std::filesystem::path& path, bool& created) {
  created = false;
  int fd = open_retry(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  fd = open_retry(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != EEXIST) {
    created = fd >= 0;
    return fd;
  }
  // The name exists but leads to no file: another process made it in between, or it is a
  // symbolic link to a file not there yet, which the exclusive create never follows. A plain
  // create opens the one and creates the other (or fails when the link's folder is missing).
  created = true;
  return open_retry(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

Expected<void, IoError> append_file(const std::filesystem::path& path, std::string_view bytes,
                                    bool end_torn_line) {
  if (auto made = create_parents(path); !made) return made;
  bool created = false;
  Fd fd(open_for_append(path, created));
  if (fd.get() < 0) return unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(IoError::from_errno(errno));
  const off_t old_size = st.st_size;
  std::string joined;
  if (end_torn_line && old_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, old_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return unexpected(IoError::from_errno(errno));
    if (n == 1 && last != '\n') {
      joined.reserve(bytes.size() + 1);
      joined += '\n';
      joined += bytes;
      bytes = joined;
    }
  }
  // One write on an O_APPEND descriptor puts the whole record at the end in one piece; it counts
  // as appended only once it is on the disk, a new file's name included, or a power cut could
  // lose an acknowledged line.
  std::size_t written = 0;
  int err = write_all(fd.get(), bytes, &written);
  if (err == 0) err = fsync_retry(fd.get());
  std::optional<IoError> error;
  if (err != 0) {
    error = written > 0 && written < bytes.size()
                ? IoError::other(fmt::format("only {} of {} bytes could be written to {}", written, bytes.size(),
                                             path.string()))
                : IoError::from_errno(err);
  } else if (created) {
    if (auto flushed = sync_parent(path); !flushed) error = std::move(flushed).error();
  }
  if (error) {
    // A refused append leaves nothing behind: the caller reports the record as not written and
    // may well write it again.
    int cut;
    do {
      cut = ::ftruncate(fd.get(), old_size);
    } while (cut != 0 && errno == EINTR);
    if (cut != 0) error->message += fmt::format(" (and {} could not be cut back to {} bytes)", path.string(), old_size);
    return unexpected(std::move(*error));
  }
  if (int e = fd.close_checked()) return unexpected(IoError::from_errno(e));
  return {};
}

Expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(IoError::from_errno(errno));
  std::string bytes;
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  // One byte more than the size hint, so that the end of the file is seen without regrowing.
  bytes.resize(hint + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() * 2 + 4096);
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return unexpected(IoError::from_errno(err));
    }
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  return bytes;
}

}  // namespace qel::store_detail
