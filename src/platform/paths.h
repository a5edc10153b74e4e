#pragma once
// Path text, the same on every system: only "/" separates elements, and "\" is an ordinary
// character of a name.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Lexical cleaning: "." and ".." elements resolved, doubled and trailing "/" removed. A ".."
// above the root of a rooted path is dropped; one that leads a relative path is kept.
// An empty path becomes ".".
std::string cleanPath(std::string_view path);
// `base` and `element` joined with one "/" and cleaned, as the service joins paths; an empty
// side leaves the other cleaned.
std::string joinPath(std::string_view base, std::string_view element);
// The last element of `path`, trailing separators ignored ("/" for the root, "." for empty).
std::string baseName(std::string_view path);
// Everything before the last element, cleaned ("." when there is none).
std::string folderName(std::string_view path);

// `path` made absolute against the working folder and cleaned. Fails only when the working
// folder cannot be read.
Result<std::string> absolutePath(std::string_view path);
// The absolute path of what `path` names, with every link resolved and "." and ".." gone;
// kNotFound when it, or a folder on the way, does not exist.
Result<std::string> realPath(const std::string& path);

}  // namespace platform
