#pragma once
// Finding FFmpeg and FFprobe at start-up and asking them for their versions.

#include <string>
#include <string_view>

#include "mediatools/capabilities.h"

namespace mediatools {

// The places a tool is looked for, read from the environment once.
struct toolSearchPlaces {
  std::string executableFolder;  // the service's own folder; "." when it cannot be determined
  std::string searchPath;        // the value of PATH
  std::string localAppData;      // LOCALAPPDATA, trimmed; empty skips the WinGet places
};

// The places of this process: the folder of its executable, PATH and LOCALAPPDATA.
toolSearchPlaces configuredToolSearchPlaces();

// Detects "ffmpeg" and "ffprobe", the two at the same time. Never fails and logs nothing; runs
// each found program once with "-version" and waits for it.
mediaToolCapabilities detectMediaTools();
mediaToolCapabilities detectMediaTools(const toolSearchPlaces& places);

// One tool: the search path first (only an absolute match counts), then
// findInstalledMediaTool(). A found tool is Available with its Path, and Version is the first
// line of its "-version" answer (empty when it gave none).
mediaToolCapability detectMediaTool(std::string_view name);
mediaToolCapability detectMediaTool(std::string_view name, const toolSearchPlaces& places);

// A copy of the tool outside the search path, or empty text. In this order:
//   1. "tools/<file>" in the executable's folder;
//   2. LOCALAPPDATA "/Microsoft/WinGet/Links/<file>";
//   3. the first file named <file> (letter case ignored) in a depth-first walk of
//      LOCALAPPDATA "/Microsoft/WinGet/Packages", each folder's entries in byte order of
//      their names, links not followed, unreadable folders passed over.
// Candidates 1 and 2 count when they exist and are not folders. <file> is
// platform::programFileName(name). The WinGet places are searched only when LOCALAPPDATA
// is set. The result is absolute when the working folder is known.
std::string findInstalledMediaTool(std::string_view name);
std::string findInstalledMediaTool(std::string_view name, const toolSearchPlaces& places);

// Runs `program` with the single `argument`, standard output and error joined, and returns
// its first line with surrounding white space removed. Empty text when the program does not
// start, writes nothing, or its first line is longer than 64 KiB. The rest of the output is
// read and discarded, the program is waited for, and its exit status does not matter.
std::string firstCommandLine(const std::string& program, const std::string& argument);

}  // namespace mediatools
