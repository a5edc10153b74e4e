// What the files interface builds from its system-specific parts, the same on every system.
#include "platform/files.h"

namespace platform {

bool isExistingFile(const std::string& path) {
  auto status = fileStatus(path);
  return status && !status->isFolder;
}

bool isExistingFolder(const std::string& path) {
  auto status = fileStatus(path);
  return status && status->isFolder;
}

}  // namespace platform
