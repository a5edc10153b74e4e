#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/temporaries.h"

namespace platform {
namespace {

// Copies everything from `in` to `out`. copy_file_range() lets the kernel (or the file
// system, by sharing blocks) do the work; plain reads and writes serve where it cannot.
Status copyDescriptor(int in, int out, const std::string& source, const std::string& temporary) {
  bool kernelCopy = true;
  for (;;) {
    if (kernelCopy) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return errnoError(errno, "copy " + source);
      }
      kernelCopy = false;  // nothing was copied by the failed call; go on from here
    }
    char buffer[64 * 1024];
    ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "read " + source);
    }
    if (n == 0) return {};
    for (ssize_t done = 0; done < n;) {
      ssize_t written = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (written < 0) {
        if (errno == EINTR) continue;
        return errnoError(errno, "write " + temporary);
      }
      done += written;
    }
  }
}

}  // namespace

Status copyFileThrough(const std::string& source, const std::string& temporary,
                       const std::string& target, unsigned mode) {
  const TemporaryClaim claim(temporary);  // no clean-up of leftovers takes it meanwhile
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errnoError(errno, "open " + source);
  ::unlink(temporary.c_str());
  const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    Error error = errnoError(errno, "create " + temporary);
    ::close(in);
    return error;
  }
  // The mode given to open() is reduced by the umask; the caller's mode is what counts.
  ::fchmod(out, mode);
  Status copied = copyDescriptor(in, out, source, temporary);
  if (copied && ::fsync(out) != 0) copied = errnoError(errno, "sync " + temporary);
  const bool closed = ::close(out) == 0;
  if (copied && !closed) copied = errnoError(errno, "close " + temporary);
  ::close(in);
  if (!copied) {
    ::unlink(temporary.c_str());
    return copied;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    Error error = errnoError(errno, "rename " + temporary);
    ::unlink(temporary.c_str());
    return error;
  }
  (void)syncPath(folderName(target));
  return {};
}

Status syncPath(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + path);
  Status synced;
  if (::fsync(fd) != 0) synced = errnoError(errno, "sync " + path);
  ::close(fd);
  return synced;
}

}  // namespace platform
