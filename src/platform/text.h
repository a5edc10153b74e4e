#pragma once
// Text helpers every part of the service uses: ASCII trimming and letter case.

#include <string>
#include <string_view>

namespace platform {

// ASCII white space trimming, the rule every "trimmed" value of the service follows.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace platform
