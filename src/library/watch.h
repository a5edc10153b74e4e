#pragma once
// Keeps the library list in step with the disk: the root is watched for changes, and each
// change reads again only the folders it touched.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "library/library_state.h"
#include "platform/folder_watch.h"

namespace library {

struct changedPaths;

struct watchSettings {
  // The most folders one watch covers, below the system's limit; 0 leaves only the system's.
  std::size_t folderLimit = 0;
  // Refreshes start at least this far apart, however many changes arrive.
  std::chrono::milliseconds refreshGap{1000};
  // A refresh waits this long after the first change it carries, so that the changes of one
  // copy or move come together.
  std::chrono::milliseconds settle{100};
  // Where the root cannot be watched, the whole tree is scanned again this often.
  std::chrono::milliseconds rescanInterval{10 * 60 * 1000};
  // While the root is missing, or cannot be watched, how often to look whether it returned
  // (or whether another folder, not a link, stands at its path now).
  std::chrono::milliseconds rootPoll{2000};
};

// What the watch has done since it was made, for tests and measurements.
struct watchCounts {
  std::uint64_t refreshes = 0;    // partial refreshes applied
  std::uint64_t foldersRead = 0;  // folders and trees those refreshes read
  std::uint64_t fullScans = 0;    // full scans after lost notifications, in fallback, or a return
  bool watching = false;          // notifications arrive for the current root
};

// Whether a change of this entry can change the list: folders (but ".ovenna"), listed media
// files, and the manifests that hold a video's saved timing. The service's other files (its
// temporaries, prepared and corrected copies) never cause a refresh.
bool changeMatters(const platform::FolderChange& change);
// Adds a change that matters to what a refresh must read.
void addChange(changedPaths& paths, const platform::FolderChange& change);

class libraryWatch {
 public:
  explicit libraryWatch(libraryState& state, watchSettings settings = {});
  ~libraryWatch();  // stops the watch and waits for its thread
  libraryWatch(const libraryWatch&) = delete;
  libraryWatch& operator=(const libraryWatch&) = delete;

  // A watch started on a root before it is scanned, so that nothing changed during the scan
  // is missed; or the reason it could not start.
  struct started {
    std::string root;
    std::unique_ptr<platform::FolderWatch> watch;
    std::mutex mu;
    bool failed = false;      // guarded by mu once the scan runs: the watch is not to be used
    platform::Error failure;  // guarded by mu: why there is no watch
    // What the root's path named just before the watch started: where it could not start,
    // a change of it (a link replaced by the folder again) is a reason to try once more.
    platform::RootIdentity identity;
    // For the scan of the root (scanLibrary's beforeReading): covers each folder as it is
    // read. A failure (the limit) ends the watch, and the library is scanned on a timer.
    std::function<void(std::intptr_t, std::string_view)> coverFolders();
  };
  std::unique_ptr<started> prepare(const std::string& root) const;
  // Ends the watch of the previous root and follows the library made current since
  // prepare(): call it after replaceLibraryLocked(), with mu released. Does nothing when the
  // current root is no longer the prepared one (a later change has won).
  void follow(std::unique_ptr<started> watch);
  // Ends the watch; the list stays as it is.
  void stop();

  watchCounts counts() const;

 private:
  struct run;
  void runThread(std::shared_ptr<run> current, std::unique_ptr<started> watch);

  libraryState& state_;
  const watchSettings settings_;
  std::mutex followMu_;  // orders follow() and stop()
  std::shared_ptr<run> current_;  // guarded by followMu_
  std::thread thread_;            // guarded by followMu_
  mutable std::mutex countsMu_;
  watchCounts counts_;  // guarded by countsMu_
};

}  // namespace library
