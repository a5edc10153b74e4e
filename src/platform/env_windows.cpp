// The environment through the wide-character API, so values outside the ANSI code page (a
// profile folder with a non-ASCII user name) arrive intact as UTF-8.
#include <windows.h>

#include "platform/env.h"
#include "platform/errors_windows.h"

namespace platform {

std::optional<std::string> environmentVariable(const char* name) {
  const std::wstring wideName = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD length =
        ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return narrow(value);
    }
    value.resize(length);
  }
}

}  // namespace platform
