// Descriptor limits and inheritance on POSIX.
#include <fcntl.h>
#include <sys/resource.h>

#include "platform/files.h"

namespace platform {

void raiseOpenFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // A process may raise its soft limit as far as the hard one without privileges.
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::size_t openFileLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(limit.rlim_cur);
}


void keepFromChildren(std::intptr_t handle) {
  const int fd = static_cast<int>(handle);
  // The present flags are read first so that setting one keeps the others; a failed read gives -1,
  // which must not be written back.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace platform
