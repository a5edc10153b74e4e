#include "library/set_root_handler.h"

#include <boost/json/value.hpp>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "json/decode.h"
#include "json/writer.h"
#include "library/drop_in_background.h"
#include "library/scan.h"
#include "library/watch.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "library/library_state.h"

namespace library {
namespace {

platform::Error refusal(const char* message) {
  return platform::makeError(platform::ErrorKind::kInvalid, message);
}

// Orders root changes: each one makes its library current and saves it before the next one
// starts, so the configuration file always names the library that is served. Scans run
// outside it, in parallel. It is held across the file write, which mu must never be, so it is
// a lock of its own. Lock order: rootChangeMu, then mu. One per process: a process serves one
// state, and tests that make more only wait a little longer.
std::mutex rootChangeMu;

}  // namespace

platform::Status validateLibraryRoot(const std::string& root) {
  // The system reads a path only up to its first NUL, so "/\0x" would name "/" after the
  // guards below had compared the whole text. No folder has such a name.
  if (root.find('\0') != std::string::npos) return refusal("library root is invalid");
  auto absolute = platform::absolutePath(root);
  if (!absolute) return refusal("library root is invalid");
  if (platform::isVolumeRoot(*absolute)) return refusal("choose a dedicated media folder, not an entire drive");

  const std::string home = platform::homeFolder();
  if (home.empty()) return {};
  auto absoluteHome = platform::absolutePath(home);
  if (!absoluteHome) return {};
  if (platform::equalsIgnoreCase(*absolute, *absoluteHome) ||
      platform::equalsIgnoreCase(*absolute, platform::folderName(*absoluteHome))) {
    return refusal("choose a dedicated media folder inside your profile, not the entire user folder");
  }
  return {};
}

http::Response setRootHandler(libraryState& state, const http::Request& request) {
  http::Response reply;
  const auto requested = json::decodeStringMember(request.body, "root");
  if (!requested) return http::errorResponse(400, "invalid json");
  const std::string root(platform::trimSpace(*requested));
  if (root.empty()) return http::errorResponse(400, "missing root");
  if (auto valid = validateLibraryRoot(root); !valid) {
    return http::errorResponse(400, valid.error().message);
  }

  // A watch of the new root starts before its scan, so that nothing changed during the scan
  // is missed.
  auto watch = state.watch ? state.watch->prepare(root) : nullptr;
  auto tracks = scanLibrary(root, state.savedVoiceSyncMs, watch ? watch->coverFolders() : nullptr);
  if (!tracks) return http::errorResponse(500, "scan failed: " + tracks.error().message);
  const auto trackCount = static_cast<std::int64_t>(tracks->size());
  {
    std::lock_guard order(rootChangeMu);
    std::vector<listedTrack> replaced;
    {
      std::unique_lock lock(state.mu);
      replaced = replaceLibraryLocked(state, root, std::move(*tracks));
    }
    if (state.watch) state.watch->follow(std::move(watch));
    // The old list goes after mu is released, so readers are not kept waiting while it is
    // freed, and after the reply, which need not wait for it either.
    if (!replaced.empty()) dropInBackground(std::move(replaced));
    if (state.saveLibraryRoot) {
      if (auto saved = state.saveLibraryRoot(root); !saved) {
        platform::logLine("Unable to save local configuration: " + saved.error().message);
      }
    }
  }
  http::writeJSON(reply, json::Object{{"ok", true}, {"root", root}, {"trackCount", trackCount}});
  return reply;
}

}  // namespace library
