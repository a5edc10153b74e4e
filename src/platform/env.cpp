/*
 * Reads an environment variable without its surrounding white space, giving an empty string when
 * unset.
 */
#include "platform/env.h"

#include "platform/text.h"

namespace platform {

std::string trimmedEnvironment(const char* name) {
  auto value = environmentVariable(name);
  if (!value) return {};
  return std::string(trimSpace(*value));
}

}  // namespace platform
