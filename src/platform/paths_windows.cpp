// Paths on Windows: "\" and "/" both separate, "\" is written, and a path may begin with a
// drive ("C:") or a share ("\\server\share"); the working folder and the resolution of links.
#include <windows.h>

#include <vector>

#include "platform/errors_windows.h"
#include "platform/paths.h"

namespace platform {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether `path` names its place without the working folder or the current drive.
bool isAbsolute(std::string_view path) {
  const std::size_t volumeLength = volumeNameLength(path);
  if (volumeLength == 0) return false;
  if (volumeLength > 2) return true;  // a share
  return path.size() > 2 && isPathSeparator(path[2]);
}

}  // namespace

bool isPathSeparator(char c) { return c == '\\' || c == '/'; }

char pathSeparator() { return '\\'; }

std::size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  // \\server\share: two separators, a server name and a share name.
  if (path.size() < 5 || !isPathSeparator(path[0]) || !isPathSeparator(path[1]) ||
      isPathSeparator(path[2]) || path[2] == '.' || path[2] == '?') {
    return 0;
  }
  std::size_t at = 3;
  while (at < path.size() && !isPathSeparator(path[at])) ++at;
  if (at + 1 >= path.size() || isPathSeparator(path[at + 1])) return 0;
  ++at;
  while (at < path.size() && !isPathSeparator(path[at])) ++at;
  return at;
}

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolute(path)) return cleanPath(path);
  const std::wstring wide = widen(path.empty() ? std::string_view(".") : path);
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                            buffer.data(), nullptr);
    if (length == 0) return lastWindowsError("getwd");
    if (length < buffer.size()) return cleanPath(narrow(std::wstring_view(buffer.data(), length)));
    buffer.resize(length + 1);
  }
}

Result<std::string> realPath(const std::string& path) {
  HANDLE handle = ::CreateFileW(widen(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastWindowsError("resolve " + path);
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD length = 0;
  for (;;) {
    length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length < buffer.size()) break;
    buffer.resize(length + 1);
  }
  if (length == 0) {
    Error error = lastWindowsError("resolve " + path);
    ::CloseHandle(handle);
    return error;
  }
  ::CloseHandle(handle);
  std::string resolved = narrow(std::wstring_view(buffer.data(), length));
  // The system answers in its long-path form: \\?\C:\... or \\?\UNC\server\share\...
  if (resolved.starts_with("\\\\?\\UNC\\")) {
    resolved.erase(2, 6);
  } else if (resolved.starts_with("\\\\?\\")) {
    resolved.erase(0, 4);
  }
  return cleanPath(resolved);
}

}  // namespace platform
