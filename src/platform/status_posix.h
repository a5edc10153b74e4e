#pragma once
// The translation of a stat record, shared by the POSIX files.

#include <sys/stat.h>

#include "platform/files.h"

namespace platform {

// Folder and link flags, size and modification time of `st`.
FileStatus fileStatusFromStat(const struct stat& st);

}  // namespace platform
