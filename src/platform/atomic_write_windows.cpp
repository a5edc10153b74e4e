// Atomic file writes on Windows: a temporary name in the same folder, moved over the target.
#include <windows.h>

#include "platform/errors_windows.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/temporaries.h"

namespace platform {

// Windows files carry no permission bits; `mode` has nothing to set.
Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned,
                           Sync sync) {
  const std::string temporary = path + ".part" + randomHex(4);
  const TemporaryClaim claim(temporary);  // no clean-up of leftovers takes it meanwhile
  const std::wstring wideTemporary = widen(temporary);
  HANDLE handle = ::CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lastWindowsError("create " + temporary);
  auto failWith = [&](Error error) {
    ::CloseHandle(handle);
    ::DeleteFileW(wideTemporary.c_str());
    return error;
  };
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle, bytes.data(), want, &written, nullptr)) {
      return failWith(lastWindowsError("write " + temporary));
    }
    bytes.remove_prefix(written);
  }
  if (sync == Sync::kYes && !::FlushFileBuffers(handle)) {
    return failWith(lastWindowsError("sync " + temporary));
  }
  ::CloseHandle(handle);
  // Write-through: the move is on the disk when the call returns.
  if (!::MoveFileExW(wideTemporary.c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Error error = lastWindowsError("rename " + temporary);
    ::DeleteFileW(wideTemporary.c_str());
    return error;
  }
  return {};
}

}  // namespace platform
