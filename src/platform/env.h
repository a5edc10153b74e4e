#pragma once
// Environment variables, read as the service reads them.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The raw value, or nullopt when the variable is not set.
std::optional<std::string> environmentVariable(const char* name);

// The value with surrounding white space removed; empty when unset or blank.
std::string trimmedEnvironment(const char* name);

// ASCII white space trimming, the rule every "trimmed" value of the service follows.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace platform
