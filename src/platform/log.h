#pragma once
// Console log lines on standard error, each prefixed "YYYY/MM/DD HH:MM:SS " in local time.

#include <string_view>

namespace platform {

void logLine(std::string_view line);
// Logs the line and ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view line);

}  // namespace platform
