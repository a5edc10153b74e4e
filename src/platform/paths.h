#pragma once
// Path text by the system's rules. On POSIX only "/" separates elements and "\" is an ordinary
// character of a name. On Windows "\" and "/" both separate, results use "\", and a path may
// begin with a volume name: a drive ("C:") or a share ("\\server\share").

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

// Whether `c` separates path elements on this system.
bool isPathSeparator(char c);
// The separator this system writes: "/" on POSIX, "\" on Windows.
char pathSeparator();
// The length of the volume name that `path` begins with; 0 on POSIX.
std::size_t volumeNameLength(std::string_view path);

// Lexical cleaning: "." and ".." elements resolved, doubled and trailing separators removed,
// the volume name kept. A ".." above the root of a rooted path is dropped; one that leads a
// relative path is kept. An empty path becomes ".".
std::string cleanPath(std::string_view path);
// `base` and `element` joined with one separator and cleaned, as the service joins paths; an
// empty side leaves the other cleaned.
std::string joinPath(std::string_view base, std::string_view element);
// The last element of `path`, trailing separators ignored (the separator for a root, "." for
// empty).
std::string baseName(std::string_view path);
// Everything before the last element, cleaned ("." when there is none).
std::string folderName(std::string_view path);

// Whether the absolute, cleaned `path` is the root of a whole drive: "/" on POSIX; on Windows
// a volume name followed by "\" (C:\, \\server\share\) or a share's name alone.
bool isVolumeRoot(std::string_view path);
// Whether `path` lies inside `root` or is `root` itself, on the text alone: both are cleaned,
// their volume names must agree and the elements of `root` must lead those of `path`, all
// compared without regard to letter case. A relative path is never inside an absolute root,
// nor the other way round.
bool pathWithin(std::string_view path, std::string_view root);

// `path` made absolute against the working folder and cleaned. Fails only when the working
// folder cannot be read.
Result<std::string> absolutePath(std::string_view path);
// The absolute path of what `path` names, with every link resolved and "." and ".." gone;
// kNotFound when it, or a folder on the way, does not exist.
Result<std::string> realPath(const std::string& path);

}  // namespace platform
