#pragma once
// Durable copies and flushes, for files the service writes beside the user's media.

#include <string>

#include "platform/result.h"

namespace platform {

// Copies `source` into `temporary` (created or truncated, with permission bits `mode`),
// flushes it to the disk and renames it over `target`, so `target` is either unchanged or
// complete. On every failure `temporary` is removed and `target` is left as it was. The
// source is only read.
Status copyFileThrough(const std::string& source, const std::string& temporary,
                       const std::string& target, unsigned mode);

// Flushes the file or folder at `path` to the disk. Flush a file before renaming it into
// place, and its folder after, so a crash leaves either the old file or the whole new one.
Status syncPath(const std::string& path);

}  // namespace platform
