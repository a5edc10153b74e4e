#pragma once
// Shared by the Windows files: the translation of a system error code into an Error, and the
// UTF-8 text of the service to and from the UTF-16 text of the wide-character APIs.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// An Error whose message is "<what>: <the system's text for code>". The kind: kNotFound for
// missing files, folders and drives, kPermission for access refusals, kExists for names
// already taken, kInvalid for names the system refuses, kIo for everything else.
Error windowsError(unsigned long code, std::string_view what);
// The same for GetLastError().
Error lastWindowsError(std::string_view what);

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

}  // namespace platform
