#pragma once
// Changing this process's environment in tests, the same way on every system.

#include <string>

namespace testutil {

void setEnvironment(const std::string& name, const std::string& value);
void unsetEnvironment(const std::string& name);

}  // namespace testutil
