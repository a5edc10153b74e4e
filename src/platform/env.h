#pragma once
// Environment variables, read as the service reads them.

#include <optional>
#include <string>

namespace platform {

// The raw value, or nullopt when the variable is not set.
std::optional<std::string> environmentVariable(const char* name);

// The value with surrounding white space removed; empty when unset or blank.
std::string trimmedEnvironment(const char* name);

}  // namespace platform
