// OpenSSL's libcrypto serves the POSIX build; the Windows build uses CNG.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"
#include "platform/text.h"

namespace platform {

std::vector<unsigned char> randomBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  // RAND_bytes returns 1 only on success, so both 0 and -1 end the process. A count of zero skips
  // the call.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
  return bytes;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it never reaches CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sha256Hex(std::string_view data) {
  // Room for the longest digest OpenSSL has; EVP_Digest sets length to 32 for SHA-256, giving 64
  // digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
  return lowerHex(digest, length);
}

}  // namespace platform
