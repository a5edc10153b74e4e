#pragma once
// The extension table behind mimeTypeForExtension(), open for tests.

#include <map>
#include <string>
#include <string_view>

namespace platform {

class MimeTable {
 public:
  // Reads the "type ext ext..." lines of a mime.types file.
  static MimeTable fromSystemFile(std::string_view content);
  // The system's entry, else the built-in one, else empty.
  std::string_view find(std::string_view extension) const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

// The system's registration of extensions (on POSIX, /etc/mime.types); a table of the built-in
// entries alone when the system has none or it cannot be read.
MimeTable systemMimeTable();

}  // namespace platform
