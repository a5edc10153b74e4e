/*
 * Forwards to the C library; the 1 lets setenv replace a variable already set.
 */
#include <stdlib.h>

#include "testing/environment.h"

namespace testutil {

void setEnvironment(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetEnvironment(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace testutil
