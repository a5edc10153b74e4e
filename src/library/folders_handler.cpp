/*
 * Lists the folders a person can choose as the library, in one of two ways. Without a path the
 * reply names the home folder and the drives' roots; with one, the path is checked step by step,
 * its entries are filtered, sorted and cut to the bound, and each becomes an entry carrying its
 * full path, which the next request can send back. Nothing is kept between requests, and the
 * library state is not used.
 */
#include "library/folders_handler.h"

#include <algorithm>
#include <string>
#include <vector>

#include "json/writer.h"
#include "library/scan.h"
#include "library/set_root_handler.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace library {
namespace {

json::Object folderEntry(std::string name, std::string path, bool link = false) {
  json::Object entry{{"name", std::move(name)}, {"path", std::move(path)}};
  if (link) entry["link"] = true;
  return entry;
}

// The home folder (its real place, so that a home reached through a link opens too) and the
// drives' roots.
http::Response topFolders() {
  json::Array folders;
  const std::string home = platform::homeFolder();
  if (!home.empty()) {
    // A home that cannot be resolved or is not a folder is left out, and the drives are still
    // listed.
    auto real = platform::realPath(home);
    if (real && platform::isExistingFolder(*real)) folders.emplace_back(folderEntry("Home", *real));
  }
  for (std::string& root : platform::driveRoots()) {
    // Name and path are the same text here, so the name is copied before the root is moved away.
    std::string name = root;
    folders.emplace_back(folderEntry(std::move(name), std::move(root)));
  }
  http::Response reply;
  http::writeJSON(reply, json::Object{{"folders", std::move(folders)},
                                      {"parent", nullptr},
                                      {"path", ""},
                                      {"truncated", false},
                                      {"usable", false}});
  return reply;
}

}  // namespace

http::Response foldersHandler(libraryState&, const http::Request& request) {
  if (!request.query.has("path")) return topFolders();
  const std::string requested = request.query.get("path");
  // The system reads a path only up to a NUL; a relative path would depend on where the
  // service was started.
  const auto absolute = platform::absolutePath(requested);
  // A relative path such as Music becomes a longer absolute one and no longer equals its cleaned
  // form, so it is refused; a trailing slash does no harm, since cleaning drops it.
  if (requested.empty() || requested.find('\0') != std::string::npos || !absolute ||
      *absolute != platform::cleanPath(requested)) {
    return http::errorResponse(400, "path must be absolute");
  }
  const std::string& path = *absolute;
  // Looks at the entry itself without following it, which is what lets a link be told from the
  // folder it leads to.
  auto itself = platform::linkStatus(path);
  if (!itself) {
    if (itself.error().kind == platform::ErrorKind::kNotFound) return http::errorResponse(404, "folder not found");
    return http::errorResponse(403, "folder cannot be read");
  }
  if (itself->isLink) return http::errorResponse(400, "path is a link; links are not opened");
  if (!itself->isFolder) return http::errorResponse(400, "path is not a folder");
  auto entries = platform::listFolder(path);
  if (!entries) return http::errorResponse(403, "folder cannot be read");

  struct listed {
    std::string name;
    bool link;
  };
  std::vector<listed> found;
  for (platform::FolderEntry& entry : *entries) {
    if (entry.name.empty() || entry.name.front() == '.' || !platform::isValidUtf8(entry.name)) continue;
    if (entry.type == platform::EntryType::kFolder) {
      found.push_back({std::move(entry.name), false});
    } else if (entry.type == platform::EntryType::kLink) {
      // Only its target's kind is looked at; its contents are never read here.
      auto target = platform::fileStatus(platform::joinPath(path, entry.name));
      // A link whose target is missing, cannot be examined or is a file is silently left out.
      if (target && target->isFolder) found.push_back({std::move(entry.name), true});
    }
  }
  // Sorting comes before the cut, so a long listing keeps the first names in order, not whichever
  // the system returned first.
  std::sort(found.begin(), found.end(), [](const listed& a, const listed& b) { return listOrderLess(a.name, b.name); });
  const bool truncated = found.size() > kMaxListedFolders;
  if (truncated) found.resize(kMaxListedFolders);

  json::Array folders;
  folders.reserve(found.size());
  for (listed& entry : found) {
    // The child path needs the name, so it is built before the name is moved into the entry.
    std::string child = platform::joinPath(path, entry.name);
    folders.emplace_back(folderEntry(std::move(entry.name), std::move(child), entry.link));
  }
  // A volume root has no folder above it; the empty parent sends the page back to the top list.
  const std::string parent = platform::isVolumeRoot(path) ? std::string() : platform::folderName(path);
  http::Response reply;
  http::writeJSON(reply, json::Object{{"folders", std::move(folders)},
                                      {"parent", parent},
                                      {"path", path},
                                      {"truncated", truncated},
                                      {"usable", validateLibraryRoot(path).ok()}});
  return reply;
}

}  // namespace library
