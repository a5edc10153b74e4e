/*
 * Gives the fuzz targets of one process a temporary folder and a ready service state built on it.
 * Both are made on first use inside function-local statics, so every later input shares them, and
 * a file written for one input stays until it is overwritten. libraryState() writes its media
 * through writeScratch(), which takes its base from scratchFolder(), so the folder exists before
 * anything is put in it. A failed setup step or check() ends in abort(), because the fuzzer
 * reports a crash.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "library/scan.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "service/server_state.h"

namespace fuzzsupport {
namespace {

std::string makeScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovenna-fuzz-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so it needs the string's own writable buffer; afterwards
  // `pattern` holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return pattern;
}

}  // namespace

const std::string& scratchFolder() {
  // Never destroyed: the exit handler below runs after the destructors of statics made later.
  static const std::string* folder = [] {
    auto* made = new std::string(makeScratchFolder());
    std::atexit([] {
      // The error_code overload keeps a failed removal from throwing out of an exit handler.
      // abort() runs no such handlers, so the folder stays behind after a finding.
      std::error_code ignored;
      std::filesystem::remove_all(*folder, ignored);
    });
    return made;
  }();
  return *folder;
}

std::string writeScratch(std::string_view relative, std::string_view content) {
  const std::filesystem::path path = std::filesystem::path(scratchFolder()) / relative;
  std::error_code ec;
  // `ec` is not looked at: without the folder the file cannot open, and the test after close()
  // catches that.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so an error that shows only then, such as a full disk, is still
  // seen by the test below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  return path.string();
}

service::serverState& libraryState() {
  static service::serverState* state = [] {
    auto* made = new service::serverState;
    writeScratch("library/Show/Ep 1.mkv", "not really a video");
    writeScratch("library/clip.mp4", "not really a video either");
    writeScratch("library/song.mp3", "ID3");
    const std::string root = scratchFolder() + "/library";
    made->cacheRoot = scratchFolder() + "/cache";
    std::filesystem::create_directories(made->cacheRoot);
    made->cacheLimitBytes = 1 << 20;
    made->configPath = scratchFolder() + "/config/Ovenna/local-config.json";
    made->pairCode = "123456";
    made->pairToken = std::string(64, 'a');
    made->allowedOrigins = {"https://app.ovenna.example", "http://localhost:*"};
    made->savedVoiceSyncMs = videojobs::savedVoiceSyncMsFor;
    made->saveLibraryRoot = [](const std::string&) { return platform::Status(); };
    auto tracks = library::scanLibrary(root, made->savedVoiceSyncMs);
    // The count matches the three files written above and has to change with them.
    check(tracks.ok() && tracks->size() == 3, "the fuzz library scans to three tracks");
    std::unique_lock lock(made->mu);
    library::replaceLibraryLocked(*made, root, std::move(*tracks));
    return made;
  }();
  return *state;
}

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

}  // namespace fuzzsupport
