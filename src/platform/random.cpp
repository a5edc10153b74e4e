// What the randomness interface builds from its system-specific parts, the same on every system.
#include "platform/random.h"

#include "platform/text.h"

namespace platform {

std::string randomHex(std::size_t byteCount) {
  auto bytes = randomBytes(byteCount);
  return lowerHex(bytes.data(), bytes.size());
}

}  // namespace platform
