#include "platform/errors_posix.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace platform {

Error errnoError(int code, std::string_view what) {
  ErrorKind kind = ErrorKind::kIo;
  switch (code) {
    case ENOENT:
    case ENOTDIR: kind = ErrorKind::kNotFound; break;
    case EACCES:
    case EPERM: kind = ErrorKind::kPermission; break;
    case EEXIST: kind = ErrorKind::kExists; break;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case ENOEXEC: kind = ErrorKind::kInvalid; break;
    default: break;
  }
  std::string message(what);
  message += ": ";
  // The category's text, unlike strerror(), is safe to ask for from several threads.
  message += std::generic_category().message(code);
  return makeError(kind, std::move(message));
}

}  // namespace platform
