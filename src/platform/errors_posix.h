#pragma once
// The one translation of a system error number into an Error, shared by the POSIX files.

#include <string_view>

#include "platform/result.h"

namespace platform {

// An Error whose message is "<what>: <the system's text for code>". The kind:
// kNotFound for ENOENT and ENOTDIR, kPermission for EACCES and EPERM, kExists for EEXIST,
// kInvalid for EINVAL, ENAMETOOLONG, EISDIR and ENOEXEC, kIo for everything else.
Error errnoError(int code, std::string_view what);

}  // namespace platform
