// Open files on Windows: whole-file reads, the File handle, and sending a file to a socket.
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "platform/errors_windows.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace platform {

std::int64_t nanosFromFileTime(const FILETIME& time);

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Others may read, replace or remove a file while the service reads it, as on POSIX.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A folder opens too, as on POSIX, so that callers learn what it is from its status. With
// Links::kRefuse a link or junction at `path` opens as itself and is refused; what is not a
// disk file (a pipe, a device) is refused too. INVALID_HANDLE_VALUE with the last error set.
HANDLE openForReading(const std::string& path, Links links = Links::kFollow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (links == Links::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool isLink = links == Links::kRefuse && ::GetFileInformationByHandle(handle, &information) &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (isLink || ::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    ::SetLastError(ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

// Reads up to `count` bytes at `offset`; the handle's own position is not used.
bool readAtOffset(HANDLE handle, std::uint64_t offset, char* buffer, std::size_t count,
                  std::size_t& read) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  if (!::ReadFile(handle, buffer, want, &done, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) {
      read = 0;
      return true;
    }
    return false;
  }
  read = done;
  return true;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  HANDLE handle = openForReading(path);
  if (handle == INVALID_HANDLE_VALUE) return lastWindowsError("open " + path);
  std::string content;
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
      Error error = lastWindowsError("read " + path);
      ::CloseHandle(handle);
      return error;
    }
    if (n == 0) break;
    if (content.size() + n > maxBytes) {
      ::CloseHandle(handle);
      return makeError(ErrorKind::kInvalid, path + " is too large");
    }
    content.append(buffer, n);
  }
  ::CloseHandle(handle);
  return content;
}

Result<std::unique_ptr<File>> File::open(const std::string& path, Links links) {
  HANDLE handle = openForReading(path, links);
  if (handle == INVALID_HANDLE_VALUE) return lastWindowsError("open " + path);
  return std::unique_ptr<File>(new File(reinterpret_cast<std::intptr_t>(handle)));
}

Result<std::unique_ptr<File>> File::createAnonymous(const std::string& label) {
  // Windows has no file without a name: a temporary one, removed by the system when the
  // handle closes, serves the same way.
  const std::string path = joinPath(temporaryFolder(), label + "-" + randomHex(8) + ".tmp");
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                                nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastWindowsError("create " + label);
  return std::unique_ptr<File>(new File(reinterpret_cast<std::intptr_t>(handle)));
}

Status File::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // An offset of all ones writes at the current end of the file.
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFF;
    atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handleOf(handle_), bytes.data(), want, &written, &atEnd)) {
      return lastWindowsError("write");
    }
    bytes.remove_prefix(written);
  }
  return {};
}

File::~File() { ::CloseHandle(handleOf(handle_)); }

Result<FileStatus> File::status() const {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(handle_), &info)) return lastWindowsError("fstat");
  FileStatus status;
  status.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.modTimeNanos = nanosFromFileTime(info.ftLastWriteTime);
  return status;
}

Result<std::size_t> File::readAt(std::uint64_t offset, char* buffer, std::size_t count) const {
  std::size_t read = 0;
  if (!readAtOffset(handleOf(handle_), offset, buffer, count, read)) return lastWindowsError("read");
  return read;
}

// Windows' own zero-copy call, TransmitFile, works only on overlapped sockets through their
// completion port; a read into a buffer and a plain send serve the non-blocking socket here.
SendResult sendFileToSocket(std::intptr_t socket, const File& file, std::uint64_t offset,
                            std::size_t count) {
  static thread_local std::vector<char> buffer(256 * 1024);
  const std::size_t want = std::min(count, buffer.size());
  std::size_t read = 0;
  if (!readAtOffset(handleOf(file.nativeHandle()), offset, buffer.data(), want, read) || read == 0) {
    return {SendOutcome::kFailed, 0};  // a read error, or the file is shorter than it was
  }
  const int sent = ::send(static_cast<SOCKET>(socket), buffer.data(), static_cast<int>(read), 0);
  if (sent > 0) return {SendOutcome::kSent, static_cast<std::size_t>(sent)};
  if (sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
    return {SendOutcome::kWouldBlock, 0};
  }
  return {SendOutcome::kFailed, 0};
}

// Windows has no such hint; the bytes go out as they are.
SendResult sendWithMoreToFollow(std::intptr_t socket, const void* data, std::size_t size) {
  const int sent = ::send(static_cast<SOCKET>(socket), static_cast<const char*>(data), static_cast<int>(size), 0);
  if (sent >= 0) return {SendOutcome::kSent, static_cast<std::size_t>(sent)};
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return {SendOutcome::kWouldBlock, 0};
  return {SendOutcome::kFailed, 0};
}

// Windows has no such hold either; the bytes go out as they are.
void holdPartialSegments(std::intptr_t, bool) {}

}  // namespace platform
