// The system's MIME registration on Windows: the "Content Type" value of each extension's key
// in the registry's classes.
#include <windows.h>

#include <string>

#include "platform/errors_windows.h"
#include "platform/mime_internal.h"

namespace platform {

MimeTable systemMimeTable() {
  // The registrations are handed over in the form of a mime.types file: "type ext" lines.
  std::string lines;
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    const LSTATUS listed = ::RegEnumKeyExW(HKEY_CLASSES_ROOT, index, name, &nameLength, nullptr,
                                           nullptr, nullptr, nullptr);
    if (listed == ERROR_MORE_DATA) continue;
    if (listed != ERROR_SUCCESS) break;
    if (nameLength < 2 || name[0] != L'.') continue;
    wchar_t type[256];
    DWORD typeBytes = sizeof type;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, name, L"Content Type", RRF_RT_REG_SZ, nullptr, type,
                       &typeBytes) != ERROR_SUCCESS) {
      continue;
    }
    const std::string typeText = narrow(type);
    const std::string extension = narrow(std::wstring_view(name + 1, nameLength - 1));
    // A value or name with blanks in it cannot be written as one field of a line.
    if (typeText.empty() || typeText.find_first_of(" \t\r\n#") != std::string::npos ||
        extension.find_first_of(" \t\r\n#") != std::string::npos) {
      continue;
    }
    lines += typeText;
    lines += ' ';
    lines += extension;
    lines += '\n';
  }
  return MimeTable::fromSystemFile(lines);
}

}  // namespace platform
