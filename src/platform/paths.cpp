// Lexical path rules. The system decides what separates elements and what a volume name is
// (paths_posix.cpp, paths_windows.cpp); the rules built on that are the same everywhere.
#include "platform/paths.h"

#include <vector>

#include "platform/text.h"

namespace platform {
namespace {

// The elements of `path` between separators, without empty ones and ".".
std::vector<std::string_view> elementsOf(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !isPathSeparator(path[end])) ++end;
    const std::string_view element = path.substr(start, end - start);
    if (!element.empty() && element != ".") elements.push_back(element);
    start = end + 1;
  }
  return elements;
}

// Whether a volume name is a share's ("\\server\share") rather than a drive's.
bool isShareName(std::string_view volume) {
  return volume.size() >= 2 && isPathSeparator(volume[0]) && isPathSeparator(volume[1]);
}

// The volume name written with this system's separator.
std::string volumeText(std::string_view volume) {
  std::string text(volume);
  for (char& c : text) {
    if (isPathSeparator(c)) c = pathSeparator();
  }
  return text;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  const std::size_t volumeLength = volumeNameLength(path);
  std::string out = volumeText(path.substr(0, volumeLength));
  path.remove_prefix(volumeLength);
  if (path.empty() && isShareName(out)) return out;
  const bool rooted = !path.empty() && isPathSeparator(path.front());
  std::vector<std::string_view> parts;
  for (std::string_view part : elementsOf(path)) {
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
  }
  if (rooted) out.push_back(pathSeparator());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(pathSeparator());
    out += parts[i];
  }
  // push_back rather than assigning ".": GCC 12 reports a false -Wrestrict for the assignment
  // of a literal to a string that may hold text in optimised builds.
  if (out.size() == volumeLength && !rooted) out.push_back('.');
  return out;
}

std::string joinPath(std::string_view base, std::string_view element) {
  if (base.empty()) return cleanPath(element);
  if (element.empty()) return cleanPath(base);
  std::string joined(base);
  joined.push_back(pathSeparator());
  joined += element;
  return cleanPath(joined);
}

std::string baseName(std::string_view path) {
  path.remove_prefix(volumeNameLength(path));
  while (path.size() > 1 && isPathSeparator(path.back())) path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path.size() == 1 && isPathSeparator(path.front())) return std::string(1, pathSeparator());
  std::size_t start = path.size();
  while (start > 0 && !isPathSeparator(path[start - 1])) --start;
  return std::string(path.substr(start));
}

std::string folderName(std::string_view path) {
  const std::size_t volumeLength = volumeNameLength(path);
  std::size_t end = path.size();
  while (end > volumeLength && !isPathSeparator(path[end - 1])) --end;
  if (end == volumeLength) return volumeLength == 0 ? "." : cleanPath(path.substr(0, volumeLength));
  return cleanPath(path.substr(0, end));
}

bool isVolumeRoot(std::string_view path) {
  const std::size_t volumeLength = volumeNameLength(path);
  const std::string_view rest = path.substr(volumeLength);
  if (rest.size() == 1 && isPathSeparator(rest.front())) return true;
  return rest.empty() && isShareName(path.substr(0, volumeLength));
}

bool pathWithin(std::string_view path, std::string_view root) {
  const std::string cleanedPath = cleanPath(path);
  const std::string cleanedRoot = cleanPath(root);
  const std::size_t pathVolume = volumeNameLength(cleanedPath);
  const std::size_t rootVolume = volumeNameLength(cleanedRoot);
  if (!equalsIgnoreCase(std::string_view(cleanedPath).substr(0, pathVolume),
                        std::string_view(cleanedRoot).substr(0, rootVolume))) {
    return false;
  }
  const std::string_view pathRest = std::string_view(cleanedPath).substr(pathVolume);
  const std::string_view rootRest = std::string_view(cleanedRoot).substr(rootVolume);
  // A relative path and an absolute one have no relation on the text alone.
  const bool pathRooted = !pathRest.empty() && isPathSeparator(pathRest.front());
  const bool rootRooted = !rootRest.empty() && isPathSeparator(rootRest.front());
  if (pathRooted != rootRooted) return false;
  const auto pathElements = elementsOf(pathRest);
  const auto rootElements = elementsOf(rootRest);
  if (rootElements.size() > pathElements.size()) return false;
  for (std::size_t i = 0; i < rootElements.size(); ++i) {
    if (!equalsIgnoreCase(pathElements[i], rootElements[i])) return false;
  }
  return true;
}

}  // namespace platform
