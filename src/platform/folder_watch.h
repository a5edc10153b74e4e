#pragma once
// Change notifications for a folder tree: inotify on Linux, with the system's mount table for
// drives mounted in the tree or over it; ReadDirectoryChangesW on Windows, which reports
// nothing of a volume mounted in a folder of the tree.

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
  // A drive mounted or unmounted below the root is reported as a change of its mount point
  // (mayBeFolder), whose tree is watched anew before it is reported.
  std::vector<FolderChange> changes;
  bool overflow = false;  // the system dropped notifications: anything may have changed
  // The root itself was removed or moved away, or a drive was mounted or unmounted on it or
  // on a folder above it; the watch has ended.
  bool rootGone = false;
};

struct WatchOptions {
  // Whether to watch a folder below the root, by its name; a folder left out is never read
  // and reports nothing of its contents. Empty: every folder.
  std::function<bool(std::string_view name)> enterFolder;
  // The most folders one watch may cover, below the system's own limit; 0 leaves only the
  // system's. Reaching either fails the start, or a later wait().
  std::size_t folderLimit = 0;
};

// What the path of a root names: the entry at the path (a folder, or a link put in its place),
// what a link leads to, and their owners and permissions. Two equal values name the same
// folder in the same state; when a root that could not be watched names something else, a
// watch may be possible again. Nothing at the path gives the default value.
struct RootIdentity {
  struct Entry {
    std::uint64_t device = 0;
    std::uint64_t node = 0;
    std::uint32_t mode = 0;  // type and permissions (attributes on Windows)
    std::uint32_t owner = 0;
    bool operator==(const Entry&) const = default;
  };
  Entry entry;   // the entry at the path itself
  Entry target;  // what it leads to: the entry itself unless it is a link
  bool operator==(const RootIdentity&) const = default;
};
RootIdentity rootIdentity(const std::string& root);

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
