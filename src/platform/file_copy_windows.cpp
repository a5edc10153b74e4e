// Durable copies on Windows.
#include <windows.h>

#include "platform/errors_windows.h"
#include "platform/file_copy.h"
#include "platform/temporaries.h"

namespace platform {

// Windows files carry no permission bits; `mode` has nothing to set.
Status copyFileThrough(const std::string& source, const std::string& temporary,
                       const std::string& target, unsigned) {
  const TemporaryClaim claim(temporary);  // no clean-up of leftovers takes it meanwhile
  const std::wstring wideTemporary = widen(temporary);
  // Sharing all three ways lets other programs keep reading, writing, renaming or deleting the
  // source while it is copied.
  HANDLE in = ::CreateFileW(widen(source).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return lastWindowsError("open " + source);
  // CREATE_ALWAYS empties a leftover of the same name, and the share mode of 0 keeps others from
  // opening the temporary until it is closed.
  HANDLE out = ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    // Taken before CloseHandle(), which could replace the thread's last error.
    Error error = lastWindowsError("create " + temporary);
    ::CloseHandle(in);
    return error;
  }
  // Starts as success and keeps the first failure; the flush and the rename happen only while it
  // still holds.
  Status copied;
  // 64 KiB per thread, kept off the stack and not shared between copies running at once.
  static thread_local char buffer[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(in, buffer, sizeof buffer, &n, nullptr)) {
      copied = lastWindowsError("read " + source);
      break;
    }
    // A successful read of 0 bytes is the end of the file, so an empty source gives an empty
    // target.
    if (n == 0) break;
    DWORD done = 0;
    while (done < n) {
      DWORD written = 0;
      if (!::WriteFile(out, buffer + done, n - done, &written, nullptr)) break;
      done += written;
    }
    // A failed write leaves `done` short of `n`, which is how the inner loop reports it.
    if (done < n) {
      copied = lastWindowsError("write " + temporary);
      break;
    }
  }
  if (copied && !::FlushFileBuffers(out)) copied = lastWindowsError("sync " + temporary);
  ::CloseHandle(out);
  ::CloseHandle(in);
  // Both handles are closed by now: the unshared `out` would block the delete here and the move
  // below.
  if (!copied) {
    ::DeleteFileW(wideTemporary.c_str());
    return copied;
  }
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails, so `temporary` must be on the
  // volume of `target`.
  if (!::MoveFileExW(wideTemporary.c_str(), widen(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error error = lastWindowsError("rename " + temporary);
    ::DeleteFileW(wideTemporary.c_str());
    return error;
  }
  return {};
}

Status syncPath(const std::string& path) {
  // A folder is opened with backup semantics; Windows has nothing to flush for one whose
  // entries were changed with write-through moves, and says so with "access denied".
  HANDLE handle = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // Only "access denied" counts as success; a missing path, for one, is still an error.
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) return {};
    return windowsError(code, "open " + path);
  }
  Status synced;
  if (!::FlushFileBuffers(handle) && ::GetLastError() != ERROR_ACCESS_DENIED) {
    synced = lastWindowsError("sync " + path);
  }
  ::CloseHandle(handle);
  return synced;
}

}  // namespace platform
