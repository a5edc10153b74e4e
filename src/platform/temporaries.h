#pragma once
// The temporary files this process is writing at this moment, by path. What removes leftovers
// of an interrupted run (one that was killed before it could rename or remove its temporary
// file) and the cache prune pass these over, so they never take a file from under its writer.
// Process-wide, because each of those sees only a folder; locks itself.

#include <string>
#include <string_view>

namespace platform {

// Claims `path` (compared once cleaned, see paths.h) from construction to destruction. The
// claim is taken before the file is made and given up after it was renamed or removed.
class TemporaryClaim {
 public:
  explicit TemporaryClaim(std::string_view path);
  ~TemporaryClaim();
  TemporaryClaim(const TemporaryClaim&) = delete;
  TemporaryClaim& operator=(const TemporaryClaim&) = delete;

 private:
  std::string path_;
};

// Whether a writer of this process claims `path`.
bool temporaryClaimed(std::string_view path);

// Removes the file at `path` unless a writer of this process claims it; failures are ignored.
void removeUnclaimedTemporary(const std::string& path);

}  // namespace platform
