/*
 * Locates ffmpeg and ffprobe and reads a version line from each. Every lookup works from a
 * toolSearchPlaces value; the overloads without one fill it from the process environment and
 * forward, which lets callers substitute their own folders. A tool is sought on the search path,
 * then at fixed install locations, then by a walk through the WinGet packages, and the first hit
 * is run once for its version. Failures show up as empty text or an unavailable tool, not as
 * errors.
 */
#include "mediatools/detection.h"

#include <thread>

#include "mediatools/command_lines.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace mediatools {
namespace {

// A path that cannot be made absolute is returned unchanged, so a tool that was found is not lost
// for that reason.
std::string absoluteOrAsIs(const std::string& path) {
  auto absolute = platform::absolutePath(path);
  return absolute ? *absolute : path;
}

std::string findInPackages(const std::string& packages, const std::string& file) {
  std::string found;
  // A missing or unreadable Packages folder simply has nothing to offer.
  (void)platform::walkTree(packages, [&](const platform::WalkEntry& entry) {
    // Folders are ruled out before the name is compared, so a folder called "ffmpeg" cannot become
    // the result.
    if (entry.error != nullptr || entry.type == platform::EntryType::kFolder) {
      return platform::WalkAction::kContinue;
    }
    if (!platform::equalsIgnoreCase(entry.name, file)) return platform::WalkAction::kContinue;
    found = entry.path;
    return platform::WalkAction::kStop;
  });
  return found;
}

}  // namespace

toolSearchPlaces configuredToolSearchPlaces() {
  toolSearchPlaces places;
  const std::string executable = platform::executablePath();
  places.executableFolder = executable.empty() ? "." : platform::folderName(executable);
  places.searchPath = platform::environmentVariable("PATH").value_or("");
  places.localAppData = platform::trimmedEnvironment("LOCALAPPDATA");
  return places;
}

mediaToolCapabilities detectMediaTools() { return detectMediaTools(configuredToolSearchPlaces()); }

mediaToolCapabilities detectMediaTools(const toolSearchPlaces& places) {
  // The two "-version" runs are most of start-up, and neither waits on the other.
  mediaToolCapabilities tools;
  // Each thread writes a different member of `tools`, so no lock is needed. The lambda refers to
  // `tools` and `places`, so the join has to come before the return.
  std::thread probeDetection([&] { tools.FFprobe = detectMediaTool("ffprobe", places); });
  tools.FFmpeg = detectMediaTool("ffmpeg", places);
  probeDetection.join();
  return tools;
}

mediaToolCapability detectMediaTool(std::string_view name) {
  return detectMediaTool(name, configuredToolSearchPlaces());
}

mediaToolCapability detectMediaTool(std::string_view name, const toolSearchPlaces& places) {
  mediaToolCapability tool;
  std::string path =
      platform::findProgramOnSearchPath(platform::programFileName(name), places.searchPath);
  if (path.empty()) path = findInstalledMediaTool(name, places);
  if (path.empty()) return tool;
  // Set before the version is asked for: a tool that prints nothing still counts as available,
  // with an empty Version.
  tool.Available = true;
  tool.Path = path;
  tool.Version = firstCommandLine(path, versionArguments().front());
  return tool;
}

std::string findInstalledMediaTool(std::string_view name) {
  return findInstalledMediaTool(name, configuredToolSearchPlaces());
}

std::string findInstalledMediaTool(std::string_view name, const toolSearchPlaces& places) {
  const std::string file = platform::programFileName(name);
  const std::string executableFolder =
      places.executableFolder.empty() ? "." : places.executableFolder;
  // Array order is priority order. The second slot stays empty without LOCALAPPDATA, and the loop
  // skips it.
  std::string candidates[2] = {platform::joinPath(executableFolder, "tools/" + file), {}};
  if (!places.localAppData.empty()) {
    candidates[1] = platform::joinPath(places.localAppData, "Microsoft/WinGet/Links/" + file);
  }
  for (const std::string& candidate : candidates) {
    if (!candidate.empty() && platform::isExistingFile(candidate)) return absoluteOrAsIs(candidate);
  }
  // Without LOCALAPPDATA the walk would start below the working folder, which is no place
  // to take a program from.
  if (places.localAppData.empty()) return {};
  const std::string found =
      findInPackages(platform::joinPath(places.localAppData, "Microsoft/WinGet/Packages"), file);
  // Empty text means "not found" and must stay empty, so it is not passed on to be made absolute.
  return found.empty() ? found : absoluteOrAsIs(found);
}

std::string firstCommandLine(const std::string& program, const std::string& argument) {
  std::string first;
  bool seen = false;
  platform::ProcessOptions options;
  options.errorOutput = platform::ErrorOutput::kJoined;
  options.onLine = [&](const platform::OutputLine& line) {
    // `seen` is set even when the first line is blank or overlong, so a later line can never take
    // its place: "\nsecond\n" gives empty text, not "second".
    if (!seen && !line.overlong) first = platform::trimSpace(line.text);
    seen = true;
    return platform::LineAction::kDiscardRest;
  };
  // The exit status is of no interest: some builds answer "-version" with a non-zero status.
  (void)platform::runProcess(program, {argument}, options);
  return first;
}

}  // namespace mediatools
