#include "platform/env.h"

#include <cstdlib>

#include "platform/text.h"

namespace platform {

std::optional<std::string> environmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string trimmedEnvironment(const char* name) {
  auto value = environmentVariable(name);
  if (!value) return {};
  return std::string(trimSpace(*value));
}

}  // namespace platform
