#pragma once
// Change notifications for a folder tree: inotify on Linux, ReadDirectoryChangesW on Windows.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

// One entry of the tree that was added, removed, renamed, written or whose attributes changed.
struct FolderChange {
  std::string folder;  // the folder holding it, relative to the root, "/"-separated; "" is the root
  std::string name;    // the entry's name; empty when the root itself changed (its permissions)
  // The entry is, or was, a folder, or the system cannot tell: everything below it may have
  // changed. False only for entries known not to be folders.
  bool mayBeFolder = false;
};

struct WatchBatch {
  std::vector<FolderChange> changes;
  bool overflow = false;  // the system dropped notifications: anything may have changed
  bool rootGone = false;  // the root itself was removed or moved away; the watch has ended
};

struct WatchOptions {
  // Whether to watch a folder below the root, by its name; a folder left out is never read
  // and reports nothing of its contents. Empty: every folder.
  std::function<bool(std::string_view name)> enterFolder;
  // The most folders one watch may cover, below the system's own limit; 0 leaves only the
  // system's. Reaching either fails the start, or a later wait().
  std::size_t folderLimit = 0;
};

class FolderWatch {
 public:
  // Starts watching `root` and every folder below it. Fails with the root's own failure when it
  // is missing (kNotFound) or no folder (kInvalid), and with kOther when the system's (or the
  // options') limit of watched folders is reached or the file system sends no notifications
  // (network shares and the like); the message then says why, and for a limit how to raise it.
  static Result<std::unique_ptr<FolderWatch>> start(const std::string& root,
                                                    const WatchOptions& options);
  // The same, but covering no folder yet: the caller hands over each folder, root first, as
  // it reads the tree (watchOpenFolder()), so that the tree is read once, not once for the
  // watch and once more for its contents.
  static Result<std::unique_ptr<FolderWatch>> startEmpty(const std::string& root,
                                                         const WatchOptions& options);
  virtual ~FolderWatch() = default;

  // Watches the folder at `path` (the root, or a path below it joined with "/"), open at
  // `handle`, before it is read; where one watch covers the tree it does nothing. Safe from
  // several threads at once, before the first wait() only. Fails at the limit, as start() does.
  virtual Status watchOpenFolder(std::intptr_t handle, std::string_view path) = 0;

  // Waits until changes arrive, wake() is called or `timeout` passes (a negative timeout waits
  // without end), and returns what arrived, possibly nothing. Folders that appear are watched
  // before their creation is reported, so nothing made in them afterwards goes unreported.
  // Fails (kOther, with the reason) when the watch cannot go on, such as a new folder beyond
  // the limit; the watch is then over. Called by one thread at a time.
  virtual Result<WatchBatch> wait(std::chrono::milliseconds timeout) = 0;
  // Makes the current or next wait() return at once. Safe from any thread.
  virtual void wake() = 0;
};

}  // namespace platform
