// The user's folders on Windows: the profile, LOCALAPPDATA and APPDATA, and the system's
// temporary folder.
#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/errors_windows.h"
#include "platform/folders.h"

namespace platform {

std::string homeFolder() {
  std::string profile = environmentVariable("USERPROFILE").value_or("");
  if (!profile.empty()) return profile;
  // Both parts are needed: "C:" and "\Users\me" are simply put together, as the path brings its
  // own leading backslash.
  const std::string drive = environmentVariable("HOMEDRIVE").value_or("");
  const std::string path = environmentVariable("HOMEPATH").value_or("");
  if (drive.empty() || path.empty()) return {};
  return drive + path;
}

std::string userCacheFolder() { return environmentVariable("LOCALAPPDATA").value_or(""); }

std::string userConfigFolder() { return environmentVariable("APPDATA").value_or(""); }

std::string temporaryFolder() {
  wchar_t buffer[MAX_PATH + 2] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, buffer);
  // On success the length leaves out the terminating null; a length above the buffer's means that
  // nothing usable was written. Either failure falls back to a fixed folder.
  if (length == 0 || length > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string folder = narrow(std::wstring_view(buffer, length));
  // "C:\Temp\" without its separator, unless it is a drive's root.
  if (folder.size() > 3 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

std::string executablePath() {
  // A path that does not fit is cut off and its length reported as the full buffer size. So only a
  // smaller length is accepted, and otherwise the buffer doubles: 260, 520, 1040.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return narrow(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string systemDataFolder() { return {}; }

std::vector<std::string> driveRoots() {
  std::vector<std::string> roots;
  const DWORD drives = ::GetLogicalDrives();
  // Bit 0 stands for A, bit 1 for B and so on: a mask of binary 1100 gives "C:\" and "D:\".
  for (int letter = 0; letter < 26; ++letter) {
    if ((drives & (DWORD{1} << letter)) == 0) continue;
    roots.push_back(std::string(1, static_cast<char>('A' + letter)) + ":\\");
  }
  return roots;
}

}  // namespace platform
