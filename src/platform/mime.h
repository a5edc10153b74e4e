#pragma once
// The table from file extension to MIME type.

#include <string_view>

namespace platform {

// The MIME type for a lower-case extension with its dot (".mp3"): the system's registration
// first (/etc/mime.types on Linux, read once), then the built-in entries; empty when neither
// knows it. The text lives as long as the process.
std::string_view mimeTypeForExtension(std::string_view extension);

}  // namespace platform
