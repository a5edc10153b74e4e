// The service reads its environment through the wide-character API, so that is the one
// changed here.
#include <windows.h>

#include "platform/errors_windows.h"
#include "testing/environment.h"

namespace testutil {

using platform::widen;

void setEnvironment(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unsetEnvironment(const std::string& name) {
  ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

}  // namespace testutil
