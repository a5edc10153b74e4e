// The service reads its environment through the wide-character API, so that is the one
// changed here.
#include <windows.h>

#include "testing/environment.h"

namespace testutil {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace

void setEnvironment(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unsetEnvironment(const std::string& name) {
  ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

}  // namespace testutil
