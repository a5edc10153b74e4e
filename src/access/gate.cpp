#include "access/gate.h"

#include "platform/env.h"

namespace accesscontrol {

std::vector<std::string> configuredAllowedOrigins() {
  std::vector<std::string> origins = {OVENNA_APP_ORIGIN, "http://localhost:*", "http://127.0.0.1:*"};
  const std::string extra = platform::environmentVariable("OVENNA_HELPER_ALLOWED_ORIGINS").value_or("");
  std::size_t start = 0;
  while (start <= extra.size()) {
    std::size_t comma = extra.find(',', start);
    if (comma == std::string::npos) comma = extra.size();
    std::string_view piece = std::string_view(extra).substr(start, comma - start);
    start = comma + 1;
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    piece = platform::trimSpace(piece);
    if (!piece.empty()) origins.emplace_back(piece);
  }
  return origins;
}

}  // namespace accesscontrol
