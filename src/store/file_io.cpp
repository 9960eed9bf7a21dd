#include "store/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel::store_detail {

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
