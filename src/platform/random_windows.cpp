// Windows CNG (bcrypt) serves the Windows build: the system's random source and SHA-256.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"
#include "platform/text.h"

namespace platform {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fputs(what, stderr);
  std::abort();
}

constexpr bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace

std::vector<unsigned char> randomBytes(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 &&
      !succeeded(::BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(count),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    fail("fatal: the system's random source failed\n");
  }
  return bytes;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones held; the volatile keeps the compiler
  // from turning the loop into one that stops at the first difference.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::string sha256Hex(std::string_view data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!succeeded(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    fail("fatal: SHA-256 failed\n");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32];
  const bool done =
      succeeded(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
      succeeded(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                 static_cast<ULONG>(data.size()), 0)) &&
      succeeded(::BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!done) fail("fatal: SHA-256 failed\n");
  return lowerHex(digest, sizeof digest);
}

}  // namespace platform
