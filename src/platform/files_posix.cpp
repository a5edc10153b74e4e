// Files on POSIX: status, folder listings, the walks of a tree, and folder creation, removal
// and renaming.
#include <dirent.h>
#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/status_posix.h"

namespace platform {
namespace {

EntryType typeFromMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryType::kFolder;
  if (S_ISLNK(mode)) return EntryType::kLink;
  if (S_ISREG(mode)) return EntryType::kFile;
  return EntryType::kOther;
}

// Calls `add(name, length, type)` for each entry of the open folder `dir` but "." and "..",
// in the system's order. Uses the types the listing reports; only where a file system reports
// none is the entry asked for its own.
template <typename Add>
Status readEntries(DIR* dir, const std::string& path, Add&& add) {
  for (;;) {
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (item == nullptr) break;
    const char* name = item->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    EntryType type;
    switch (item->d_type) {
      case DT_DIR: type = EntryType::kFolder; break;
      case DT_REG: type = EntryType::kFile; break;
      case DT_LNK: type = EntryType::kLink; break;
      case DT_UNKNOWN: {
        struct stat st;
        type = ::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? EntryType::kOther
                                                                             : typeFromMode(st.st_mode);
        break;
      }
      default: type = EntryType::kOther; break;
    }
    add(name, std::strlen(name), type);
  }
  if (errno != 0) return errnoError(errno, "read " + path);
  return {};
}

// Reads an open folder; `dirFd` is consumed.
Status readFolder(int dirFd, const std::string& path, std::vector<FolderEntry>& entries) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    int code = errno;
    ::close(dirFd);
    return errnoError(code, "open " + path);
  }
  Status listed = readEntries(dir, path, [&](const char* name, std::size_t length, EntryType type) {
    entries.push_back(FolderEntry{std::string(name, length), type});
  });
  ::closedir(dir);
  return listed;
}

// One folder's listing during a walk: the names side by side in one buffer. The buffers are
// kept per depth and reused, so a walk allocates little beyond its first few folders.
struct WalkListing {
  struct Item {
    std::uint32_t offset;
    std::uint32_t length;
    EntryType type;
  };
  std::string names;
  std::vector<Item> items;

  std::string_view name(const Item& item) const { return {names.data() + item.offset, item.length}; }
};

struct WalkState {
  const std::function<WalkAction(const WalkEntry&)>& visit;
  std::vector<std::unique_ptr<WalkListing>> listings;  // by depth
  bool stopped = false;
};

// Lists the open folder `dir` into `listing`, in the system's order.
Status readWalkListing(DIR* dir, const std::string& path, WalkListing& listing) {
  listing.names.clear();
  listing.items.clear();
  return readEntries(dir, path, [&](const char* name, std::size_t length, EntryType type) {
    listing.items.push_back({static_cast<std::uint32_t>(listing.names.size()),
                             static_cast<std::uint32_t>(length), type});
    listing.names.append(name, length);
  });
}

constexpr int kWalkOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// Walks the folder open at `dirFd` (consumed), whose path is `path`. The folder stays open
// while its subfolders are walked, so they are opened by name relative to it rather than by
// their whole path; when descriptors run short it is closed and whole paths are used.
void walkFolder(int dirFd, std::string& path, std::size_t depth, WalkState& state) {
  if (state.listings.size() <= depth) state.listings.push_back(std::make_unique<WalkListing>());
  WalkListing& listing = *state.listings[depth];
  DIR* dir = ::fdopendir(dirFd);
  Status listed;
  if (dir == nullptr) {
    listed = errnoError(errno, "open " + path);
    ::close(dirFd);
    listing.names.clear();
    listing.items.clear();
  } else {
    listed = readWalkListing(dir, path, listing);
  }
  std::sort(listing.items.begin(), listing.items.end(),
            [&listing](const WalkListing::Item& a, const WalkListing::Item& b) {
              return listing.name(a) < listing.name(b);
            });
  const std::size_t baseLength = path.size();
  for (const WalkListing::Item& entry : listing.items) {
    if (path.empty() || path.back() != '/') path += '/';
    path += listing.name(entry);
    const std::string_view name(path.data() + path.size() - entry.length, entry.length);
    WalkAction action = state.visit(WalkEntry{path, name, entry.type, nullptr});
    if (action == WalkAction::kStop) {
      state.stopped = true;
    } else if (entry.type == EntryType::kFolder && action == WalkAction::kContinue) {
      int child = dir != nullptr ? ::openat(::dirfd(dir), path.c_str() + path.size() - entry.length,
                                            kWalkOpenFlags)
                                 : ::open(path.c_str(), kWalkOpenFlags);
      if (child < 0 && dir != nullptr && (errno == EMFILE || errno == ENFILE)) {
        ::closedir(dir);
        dir = nullptr;
        child = ::open(path.c_str(), kWalkOpenFlags);
      }
      if (child < 0) {
        Error error = errnoError(errno, "open " + path);
        if (state.visit(WalkEntry{path, name, entry.type, &error}) == WalkAction::kStop) {
          state.stopped = true;
        }
      } else {
        walkFolder(child, path, depth + 1, state);
      }
    }
    path.resize(baseLength);
    if (state.stopped) break;
  }
  if (dir != nullptr) ::closedir(dir);
  if (state.stopped) return;
  if (!listed) {
    const std::string_view name = path;
    if (state.visit(WalkEntry{path, name, EntryType::kFolder, &listed.error()}) ==
        WalkAction::kStop) {
      state.stopped = true;
    }
  }
}

// ---- listTreeFiles: folders read by several threads, the result put together in walk order.

// One folder of the tree: what its reader kept of it, in byte order of the names.
struct TreeNode {
  struct Item {
    std::uint32_t offset;
    std::uint32_t length;
    std::int32_t child;  // index into `children` for a folder, -1 for anything else
  };
  std::string path;  // root joined with the relative path; dropped once the folder is read
  int fd = -1;       // opened by the reader of its parent, or -1 to open it by path
  std::string names;
  std::vector<Item> items;
  std::vector<std::unique_ptr<TreeNode>> children;

  std::string_view name(const Item& item) const { return {names.data() + item.offset, item.length}; }
};

// Calls `add(name, length, type)` for each entry of the open folder `fd` but "." and "..", in
// the system's order. On Linux the entries come straight from getdents64 into `buffer`: a
// folder then costs its open, two reads and its close, where the C library's directory stream
// adds a status call and two descriptor-flag calls to each. Returns false when reading fails
// part way; the entries before the failure have been reported.
template <typename Add>
bool readFolderEntries(int fd, std::vector<char>& buffer, Add&& add) {
  const auto typeOf = [fd](const char* name, unsigned char dtype) {
    switch (dtype) {
      case DT_DIR: return EntryType::kFolder;
      case DT_REG: return EntryType::kFile;
      case DT_LNK: return EntryType::kLink;
      case DT_UNKNOWN: {
        struct stat st;
        return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? EntryType::kOther
                                                                   : typeFromMode(st.st_mode);
      }
      default: return EntryType::kOther;
    }
  };
  const auto isDots = [](const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
  };
#ifdef __linux__
  for (;;) {
    const ssize_t count = ::getdents64(fd, buffer.data(), buffer.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (count == 0) return true;
    for (ssize_t at = 0; at < count;) {
      const auto* item = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += item->d_reclen;
      if (isDots(item->d_name)) continue;
      add(item->d_name, std::strlen(item->d_name), typeOf(item->d_name, item->d_type));
    }
  }
#else
  (void)buffer;
  const int own = ::dup(fd);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    if (own >= 0) ::close(own);
    return false;
  }
  for (;;) {
    errno = 0;
    struct dirent* item = ::readdir(dir);
    if (item == nullptr) break;
    if (isDots(item->d_name)) continue;
    add(item->d_name, std::strlen(item->d_name), typeOf(item->d_name, item->d_type));
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  return complete;
#endif
}

class TreeReader {
 public:
  TreeReader(const TreeFilter& filter, std::size_t heldFolderLimit)
      : filter_(filter), heldFolderLimit_(heldFolderLimit) {}

  // Queues a folder before the readers start; `node->fd` may already be open.
  void add(TreeNode* node) {
    if (node->fd >= 0) heldFolders_.fetch_add(1, std::memory_order_relaxed);
    pending_.push_back(node);
  }

  // Reads folders until none is left and no other reader can add any. Run by every thread.
  void run() {
    std::vector<char> buffer(32 * 1024);
    std::vector<TreeNode*> found;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !pending_.empty() || busy_ == 0; });
      if (pending_.empty()) {
        wake_.notify_all();
        return;
      }
      TreeNode* node = pending_.back();
      pending_.pop_back();
      ++busy_;
      lock.unlock();
      found.clear();
      read(*node, buffer, found);
      lock.lock();
      --busy_;
      // Last found first out: the first subfolder is read next, which keeps the number of
      // folders waiting (and of descriptors held for them) small.
      pending_.insert(pending_.end(), found.rbegin(), found.rend());
      if (!found.empty() || busy_ == 0) wake_.notify_all();
    }
  }

 private:
  void read(TreeNode& node, std::vector<char>& buffer, std::vector<TreeNode*>& found) {
    int fd = node.fd;
    if (fd >= 0) {
      heldFolders_.fetch_sub(1, std::memory_order_relaxed);
    } else {
      fd = ::open(node.path.c_str(), kWalkOpenFlags);
      if (fd < 0) return;  // passed over, like a folder whose listing fails
    }
    if (filter_.beforeReading) filter_.beforeReading(fd, node.path);
    std::size_t folders = 0;
    // A failure part way keeps what was read before it.
    (void)readFolderEntries(fd, buffer, [&](const char* name, std::size_t length, EntryType type) {
      const std::string_view entry(name, length);
      const bool folder = type == EntryType::kFolder;
      if (folder ? !filter_.enterFolder(entry) : !filter_.keepFile(entry)) return;
      node.items.push_back({static_cast<std::uint32_t>(node.names.size()),
                            static_cast<std::uint32_t>(length), folder ? 0 : -1});
      node.names.append(name, length);
      if (folder) ++folders;
    });
    std::sort(node.items.begin(), node.items.end(),
              [&node](const TreeNode::Item& a, const TreeNode::Item& b) {
                return node.name(a) < node.name(b);
              });
    node.children.reserve(folders);
    for (TreeNode::Item& item : node.items) {
      if (item.child < 0) continue;
      item.child = static_cast<std::int32_t>(node.children.size());
      auto child = std::make_unique<TreeNode>();
      const std::string_view name = node.name(item);
      child->path.reserve(node.path.size() + 1 + name.size());
      child->path = node.path;
      if (child->path.back() != '/') child->path += '/';
      child->path += name;
      // Opened here, by name under its open parent, while descriptors allow: cheaper than a
      // lookup of the whole path, and not limited by the length of one.
      if (heldFolders_.fetch_add(1, std::memory_order_relaxed) < heldFolderLimit_) {
        child->fd = ::openat(fd, child->path.c_str() + child->path.size() - name.size(),
                             kWalkOpenFlags);
      }
      if (child->fd < 0) heldFolders_.fetch_sub(1, std::memory_order_relaxed);
      found.push_back(child.get());
      node.children.push_back(std::move(child));
    }
    ::close(fd);
    std::string().swap(node.path);
  }

  const TreeFilter& filter_;
  const std::size_t heldFolderLimit_;
  std::atomic<std::size_t> heldFolders_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<TreeNode*> pending_;  // guarded by mu_
  std::size_t busy_ = 0;            // guarded by mu_: readers reading a folder now
};

// The bytes and the number of the kept paths below `node`, whose own path is `prefix` bytes
// long with its "/" (0 for the root), so that the list is allocated once.
void measureTree(const TreeNode& node, std::size_t prefix, std::size_t& bytes, std::size_t& paths) {
  for (const TreeNode::Item& item : node.items) {
    if (item.child >= 0) {
      measureTree(*node.children[static_cast<std::size_t>(item.child)], prefix + item.length + 1,
                  bytes, paths);
    } else {
      bytes += prefix + item.length;
      ++paths;
    }
  }
}

// Appends the kept paths below `node` to `out` in walk order, freeing each subtree once done.
void collectTree(TreeNode& node, std::string& relative, PathList& out) {
  for (const TreeNode::Item& item : node.items) {
    const std::size_t base = relative.size();
    if (!relative.empty()) relative += '/';
    relative += node.name(item);
    if (item.child >= 0) {
      collectTree(*node.children[static_cast<std::size_t>(item.child)], relative, out);
      node.children[static_cast<std::size_t>(item.child)].reset();
    } else {
      out.text += relative;
      out.ends.push_back(out.text.size());
    }
    relative.resize(base);
  }
}

// Descriptors that may be held for folders waiting to be read: a share of the open-file limit,
// so the service's sockets never run short because of a scan.
std::size_t heldFolderLimit() {
  const std::size_t limit = openFileLimit();
  if (limit == 0) return 1024;
  return std::clamp<std::size_t>(limit / 4, 16, 4096);
}

}  // namespace

FileStatus fileStatusFromStat(const struct stat& st) {
  FileStatus status;
  status.isFolder = S_ISDIR(st.st_mode);
  status.isLink = S_ISLNK(st.st_mode);
  status.isSpecial = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
  status.size = static_cast<std::int64_t>(st.st_size);
  status.modTimeNanos =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return status;
}

Result<FileStatus> fileStatus(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError(errno, "stat " + path);
  return fileStatusFromStat(st);
}

Result<FileStatus> linkStatus(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errnoError(errno, "lstat " + path);
  return fileStatusFromStat(st);
}

Result<std::vector<FolderEntry>> listFolder(const std::string& path,
                                            std::vector<FolderEntry>* partial) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + path);
  std::vector<FolderEntry> entries;
  Status listed = readFolder(fd, path, entries);
  if (!listed) {
    if (partial != nullptr) *partial = std::move(entries);
    return listed.error();
  }
  return entries;
}

Status walkTree(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open " + root);
  WalkState state{visit, {}};
  std::string path = root;
  walkFolder(fd, path, 0, state);
  return {};
}

Result<PathList> listTreeFiles(const std::string& root, const TreeFilter& filter,
                               unsigned threads) {
  TreeNode top;
  top.path = root.empty() ? std::string(".") : root;
  top.fd = ::open(top.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top.fd < 0) return errnoError(errno, "open " + root);
  const std::size_t limit = heldFolderLimit();
  TreeReader reader(filter, limit);
  reader.add(&top);
  {
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back([&reader] { reader.run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads only make the walk slower
      }
    }
    reader.run();
    for (std::thread& helper : helpers) helper.join();
  }
  PathList out;
  std::size_t bytes = 0;
  std::size_t paths = 0;
  measureTree(top, 0, bytes, paths);
  out.text.reserve(bytes);
  out.ends.reserve(paths);
  std::string relative;
  collectTree(top, relative, out);
  return out;
}

Status createFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return makeError(ErrorKind::kInvalid, "mkdir: empty path");
  auto status = fileStatus(path);
  if (status) {
    if (status->isFolder) return {};
    return makeError(ErrorKind::kExists, "mkdir " + path + ": not a directory");
  }
  const std::string parent = folderName(path);
  if (parent != path && parent != "." && parent != "/") {
    Status made = createFolders(parent, mode);
    if (!made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    if (code == EEXIST && isExistingFolder(path)) return {};
    return errnoError(code, "mkdir " + path);
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return errnoError(errno, "remove " + path);
  return {};
}

Status removeEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return errnoError(errno, "rmdir " + path);
  return {};
}

Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError(errno, "rename " + from);
  return {};
}

Status renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int code = errno;
  if (code != EINVAL && code != ENOSYS && code != ENOTSUP) return errnoError(code, "rename " + from);
  // A file system without the flag: a new link fails as well when the name is taken, and
  // leaves both names for one file until the old one goes.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return {};
  }
  code = errno;
  if (code != EPERM && code != ENOTSUP && code != EOPNOTSUPP && code != EMLINK) {
    return errnoError(code, "rename " + from);
  }
  // Neither (FAT file systems): a test, then the rename.
  struct stat existing;
  if (::lstat(to.c_str(), &existing) == 0) return errnoError(EEXIST, "rename " + from);
  return renamePath(from, to);
}

}  // namespace platform

