// Paths on POSIX: "/" is the only separator and there are no volume names; the working folder
// and the resolution of links.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/errors_posix.h"
#include "platform/paths.h"

namespace platform {

bool isPathSeparator(char c) { return c == '/'; }

char pathSeparator() { return '/'; }

std::size_t volumeNameLength(std::string_view) { return 0; }

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  char buffer[PATH_MAX];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return errnoError(errno, "getwd");
  return joinPath(buffer, path);
}

Result<std::string> realPath(const std::string& path) {
  const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr),
                                                          &::free);
  if (!resolved) return errnoError(errno, "resolve " + path);
  return std::string(resolved.get());
}

}  // namespace platform
