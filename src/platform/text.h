#pragma once
// Text helpers every part of the service uses: ASCII trimming and letter case.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// ASCII white space trimming, the rule every "trimmed" value of the service follows.
std::string_view trimSpace(std::string_view text);

std::string toLowerAscii(std::string_view text);
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Two lower-case hexadecimal digits per byte.
std::string lowerHex(const unsigned char* bytes, std::size_t count);

}  // namespace platform
