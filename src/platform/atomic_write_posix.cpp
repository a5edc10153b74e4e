// Atomic file writes on POSIX: a temporary name in the same folder, renamed over the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/temporaries.h"

namespace platform {

Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                           Sync sync) {
  const std::string temporary = path + ".part" + randomHex(4);
  const TemporaryClaim claim(temporary);  // no clean-up of leftovers takes it meanwhile
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errnoError(errno, "create " + temporary);
  // The mode given to open() is reduced by the umask; the caller's mode is what counts.
  ::fchmod(fd, mode);
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = errnoError(errno, "write " + temporary);
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  if (sync == Sync::kYes && ::fsync(fd) != 0) {
    Error error = errnoError(errno, "sync " + temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  if (::close(fd) != 0) {
    Error error = errnoError(errno, "close " + temporary);
    ::unlink(temporary.c_str());
    return error;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    Error error = errnoError(errno, "rename " + temporary);
    ::unlink(temporary.c_str());
    return error;
  }
  if (sync == Sync::kYes) {
    // Make the rename itself durable.
    int dir = ::open(folderName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

}  // namespace platform
