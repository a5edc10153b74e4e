// The system's MIME registration on POSIX: the mime.types file.
#include <string>

#include "platform/files.h"
#include "platform/mime_internal.h"

namespace platform {

MimeTable systemMimeTable() {
  auto content = readWholeFile("/etc/mime.types", 4 << 20);
  return MimeTable::fromSystemFile(content ? *content : std::string());
}

}  // namespace platform
