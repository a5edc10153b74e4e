/*
 * Turns Windows error codes into the Errors the service reports, and converts text between UTF-8
 * and UTF-16. An Error joins the caller's words with the system's own text, which is fetched as
 * UTF-16 and passed through narrow(). Both conversions call the system twice, first to measure and
 * then to fill.
 */
#include "platform/errors_windows.h"

#include <windows.h>

namespace platform {
namespace {

std::string systemText(DWORD code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, so it takes the pointer's address and the result must go back
  // through LocalFree(). Inserts are ignored because no arguments are supplied for placeholders
  // such as %1.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, length));
    // System texts end in a full stop and a line break: "Access is denied.\r\n" becomes "Access is
    // denied", which fits on one line of a message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

}  // namespace

Error windowsError(unsigned long code, std::string_view what) {
  ErrorKind kind = ErrorKind::kIo;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY: kind = ErrorKind::kNotFound; break;
    case ERROR_ACCESS_DENIED:
    // A file held open or locked by another process counts as a refusal, like missing rights.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: kind = ErrorKind::kPermission; break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: kind = ErrorKind::kExists; break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_EXE_FORMAT: kind = ErrorKind::kInvalid; break;
    default: break;
  }
  std::string message(what);
  message += ": ";
  message += systemText(code);
  return makeError(kind, std::move(message));
}

Error lastWindowsError(std::string_view what) { return windowsError(::GetLastError(), what); }

std::wstring widen(std::string_view text) {
  // The system call rejects a length of 0 as an error, so empty text is answered here.
  if (text.empty()) return {};
  // Given an explicit length, the count includes no terminating null: the two UTF-8 bytes of "é"
  // measure as one UTF-16 unit.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length,
                        nullptr, nullptr);
  return out;
}

}  // namespace platform
