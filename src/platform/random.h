#pragma once
// Cryptographic randomness, digests and credential comparison.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// `count` bytes from the system's cryptographic source. When the source fails the process
// ends: no caller has a safe fallback for a credential.
std::vector<unsigned char> randomBytes(std::size_t count);
// `byteCount` random bytes as 2 × byteCount lower-case hexadecimal digits.
std::string randomHex(std::size_t byteCount);
// True when both texts are equal. After the length test every byte is examined, so the time
// taken does not tell where a difference lies.
bool constantTimeEquals(std::string_view a, std::string_view b);
// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace platform
