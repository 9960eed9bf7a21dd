/*
 * Wraps the POSIX calls on open-file limits, and finds the lowest free descriptor number by
 * duplicating a descriptor and closing the copy at once.
 */
#include "server/http/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qel::http {

void raise_descriptor_limit() {
  rlimit rl{};
  // Nothing changes when the soft limit already equals the hard one; a failing setrlimit is
  // ignored.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

std::optional<std::size_t> descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(rl.rlim_cur);
}

std::optional<std::size_t> lowest_free_descriptor(int any_open) {
  const int probe = ::fcntl(any_open, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return std::nullopt;
  ::close(probe);
  return static_cast<std::size_t>(probe);
}

}  // namespace qel::http
