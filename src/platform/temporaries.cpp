#include "platform/temporaries.h"

#include <mutex>
#include <set>

#include "platform/files.h"
#include "platform/paths.h"

namespace platform {
namespace {

std::mutex claimsMu;
std::multiset<std::string, std::less<>>& claims() {
  static std::multiset<std::string, std::less<>> paths;  // guarded by claimsMu
  return paths;
}

}  // namespace

TemporaryClaim::TemporaryClaim(std::string_view path) : path_(cleanPath(path)) {
  std::lock_guard lock(claimsMu);
  claims().insert(path_);
}

TemporaryClaim::~TemporaryClaim() {
  std::lock_guard lock(claimsMu);
  auto found = claims().find(path_);
  if (found != claims().end()) claims().erase(found);
}

bool temporaryClaimed(std::string_view path) {
  const std::string cleaned = cleanPath(path);
  std::lock_guard lock(claimsMu);
  return claims().count(cleaned) != 0;
}

void removeUnclaimedTemporary(const std::string& path) {
  // A writer that claims the name after this test makes a file of a new random or fixed name
  // only after its claim, and a fixed name is claimed by the job that holds the item's source
  // lock, so what goes here is a leftover.
  if (!temporaryClaimed(path)) (void)removeFile(path);
}

}  // namespace platform
