// The text formats behind usableCpuCount, the same on every system so that they are tested
// everywhere.
#include "platform/threads.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "platform/text.h"

namespace platform {
namespace {

// Succeeds only when the digits fill the whole text: from_chars must stop exactly at the end, so
// "15x000" and "-50000" fail, as does a number beyond 64 bits.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<unsigned> cpusAllowedByCpuMax(std::string_view text) {
  text = trimSpace(text);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = text.substr(0, space);
  const auto period = wholeNumber(trimSpace(text.substr(space + 1)));
  // Ruling out zero here keeps the division below defined.
  if (!period || *period == 0) return std::nullopt;
  if (quotaText == "max") return std::nullopt;
  const auto quota = wholeNumber(quotaText);
  if (!quota || *quota == 0) return std::nullopt;
  // The remainder decides the rounding, since adding period - 1 to the quota first could overflow:
  // 150000 over 100000 is 1, remainder 50000, so 2. A quota above zero thus gives at least 1.
  const std::uint64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  // Clamped before narrowing, or a count of 2^32 would wrap to 0.
  return static_cast<unsigned>(std::min<std::uint64_t>(cpus, std::numeric_limits<unsigned>::max()));
}

std::optional<std::string> cgroupV2PathIn(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const auto newline = procSelfCgroup.find('\n');
    // Without a newline, substr takes all that remains, so an unterminated last line is still
    // tested before the loop ends.
    const std::string_view line = procSelfCgroup.substr(0, newline);
    // The unified hierarchy is number 0 and names no controllers.
    if (line.starts_with("0::/")) return std::string(line.substr(3));
    if (newline == std::string_view::npos) break;
    procSelfCgroup.remove_prefix(newline + 1);
  }
  return std::nullopt;
}

}  // namespace platform
