// Folder watching with inotify: one watch per folder, kept in step with the tree as folders
// come, go and move.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <iterator>
#include <utility>

#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/folder_watch.h"
#include "platform/paths.h"

namespace platform {
namespace {

// What changes a listing or a file's status: names that come and go, writes that end, and
// attributes (times, permissions). Plain reads and opens are not asked for, so serving a file
// costs the watch nothing.
constexpr std::uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR | IN_DONT_FOLLOW;

// The events asked for on the folder at `relative`: a link below the root is never followed,
// as the scan follows none; a root that is a link is watched where it leads, as it is scanned.
std::uint32_t eventsFor(std::string_view relative) {
  return relative.empty() ? kEvents & ~IN_DONT_FOLLOW : kEvents;
}

// File systems whose changes may come from another computer, or that send no notifications:
// a watch there would stay silent while the files change.
bool sendsNoNotifications(long type, std::string& name) {
  struct Known {
    long type;
    const char* name;
  };
  static constexpr Known kSilent[] = {
      {0x6969, "NFS"},          {0x517B, "SMB"},  {static_cast<long>(0xFF534D42), "CIFS"},
      {static_cast<long>(0xFE534D42), "SMB2"}, {0x65735546, "FUSE"}, {0x01021997, "9P"},
      {0x73757245, "Coda"},     {0x5346414F, "AFS"}, {0x00C36400, "Ceph"},
  };
  for (const Known& known : kSilent) {
    if (known.type == type) {
      name = known.name;
      return true;
    }
  }
  return false;
}

std::string systemWatchLimit() {
  std::string text;
  if (auto read = readWholeFile("/proc/sys/fs/inotify/max_user_watches", 64)) text = *read;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("unknown") : text;
}

std::string joinRelative(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined += folder;
  joined += '/';
  joined += name;
  return joined;
}

constexpr const char* kMountTable = "/proc/self/mountinfo";

// A mount point as the table writes it: a space, tab, newline or backslash is "\" and three
// octal digits.
std::string unescapeMountPath(std::string_view text) {
  std::string path;
  path.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 3 < text.size()) {
      const auto digit = [&](std::size_t i) { return text[at + i] >= '0' && text[at + i] <= '7'; };
      if (digit(1) && digit(2) && digit(3)) {
        path += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 + (text[at + 3] - '0'));
        at += 3;
        continue;
      }
    }
    path += text[at];
  }
  return path;
}

// The mounts that bear on one folder tree, from the system's mount table: those on the root
// or a folder above it (which put another tree in its place) and those below it.
struct MountsOfTree {
  std::set<std::string> covering;                       // their ids
  std::set<std::pair<std::string, std::string>> below;  // mount point relative to the root, id

  // Reads them from the table's text; `root` is resolved, without links.
  static MountsOfTree parse(std::string_view table, const std::string& root) {
    MountsOfTree mounts;
    const std::string prefix = root.ends_with('/') ? root : root + '/';
    while (!table.empty()) {
      const auto end = table.find('\n');
      std::string_view line = table.substr(0, end);
      table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
      // "<id> <parent id> <major:minor> <root in its file system> <mount point> <options> ..."
      std::string_view fields[5];
      std::size_t count = 0;
      while (count < 5 && !line.empty()) {
        const auto space = line.find(' ');
        fields[count++] = line.substr(0, space);
        line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
      }
      if (count < 5) continue;
      const std::string point = unescapeMountPath(fields[4]);
      if (point == root || point == "/" || prefix.starts_with(point + '/')) {
        mounts.covering.emplace(fields[0]);
      } else if (point.starts_with(prefix)) {
        mounts.below.emplace(point.substr(prefix.size()), fields[0]);
      }
    }
    return mounts;
  }
};

// The system's mount table, which inotify does not report: a drive mounted on a folder of the
// tree hides what the folder's watches see. Polling its file for POLLPRI tells of each change.
class MountTable {
 public:
  MountTable() = default;
  ~MountTable() {
    if (fd_ >= 0) ::close(fd_);
  }
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // Takes the mounts of `root` as they are now. Where the table cannot be read (no /proc),
  // mounts go unnoticed, as they would without it.
  void open(const std::string& root) {
    auto resolved = realPath(root);
    if (!resolved) return;
    // Opened before it is read: a change in between is reported by the first poll.
    fd_ = ::open(kMountTable, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    root_ = std::move(*resolved);
    if (auto table = readWholeFile(kMountTable, kMaxTable)) {
      mounts_ = MountsOfTree::parse(*table, root_);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // For poll(): POLLPRI (with POLLERR) marks a change since the last poll.
  int fd() const { return fd_; }

  struct Changes {
    bool covering = false;          // a mount on the root or above it came or went
    std::set<std::string> below;    // mount points below the root that came or went
  };
  // Reads the table again and says what changed since the last read.
  Changes reread() {
    Changes changes;
    auto table = readWholeFile(kMountTable, kMaxTable);
    if (!table) return changes;
    MountsOfTree now = MountsOfTree::parse(*table, root_);
    changes.covering = now.covering != mounts_.covering;
    std::vector<std::pair<std::string, std::string>> differ;
    std::set_symmetric_difference(now.below.begin(), now.below.end(), mounts_.below.begin(),
                                  mounts_.below.end(), std::back_inserter(differ));
    for (const auto& mount : differ) changes.below.insert(mount.first);
    mounts_ = std::move(now);
    return changes;
  }

 private:
  // Systems with thousands of mounts (containers, snaps) write a few hundred kilobytes.
  static constexpr std::size_t kMaxTable = 64 << 20;
  int fd_ = -1;
  std::string root_;
  MountsOfTree mounts_;
};

class InotifyWatch final : public FolderWatch {
 public:
  InotifyWatch(int fd, int wakeFd, std::string root, WatchOptions options)
      : fd_(fd), wakeFd_(wakeFd), root_(std::move(root)), options_(std::move(options)) {
    mounts_.open(root_);
  }
  ~InotifyWatch() override {
    ::close(fd_);
    ::close(wakeFd_);
  }

  // Watches the folder `relative` and every folder below it that the options let in.
  Status addTree(const std::string& relative) {
    if (Status added = addOne(relative); !added) return added;
    const std::string top = fullPath(relative);
    const std::size_t prefix = root_.size() + (root_.ends_with('/') ? 0 : 1);
    Status failure;
    // Folders that vanish or cannot be read while they are walked are passed over: their
    // parent's watch reports what happens to them.
    (void)walkTree(top, [&](const WalkEntry& entry) {
      if (entry.type != EntryType::kFolder) return WalkAction::kContinue;
      if (entry.error != nullptr) return WalkAction::kSkipFolder;
      if (options_.enterFolder && !options_.enterFolder(entry.name)) return WalkAction::kSkipFolder;
      Status added = addOne(entry.path.substr(prefix));
      if (!added) {
        failure = added;
        return WalkAction::kStop;
      }
      return WalkAction::kContinue;
    });
    return failure;
  }

  Result<WatchBatch> wait(std::chrono::milliseconds timeout) override {
    WatchBatch batch;
    // A descriptor of -1 (no mount table) is passed over.
    pollfd waits[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {mounts_.fd(), POLLPRI, 0}};
    const int millis = timeout.count() < 0 ? -1
                                           : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
    const int ready = ::poll(waits, 3, millis);
    if (ready < 0) {
      if (errno == EINTR) return batch;
      return errnoError(errno, "poll inotify");
    }
    if (waits[1].revents != 0) {
      std::uint64_t count;
      (void)!::read(wakeFd_, &count, sizeof count);
    }
    // The folders' own events first: those of an unmounted drive's folders end their watches
    // before the mount point is watched anew.
    if (waits[0].revents != 0) {
      if (Status read = readEvents(batch); !read) return read.error();
    }
    if (!batch.rootGone && (waits[2].revents & (POLLPRI | POLLERR)) != 0) {
      if (Status followed = followMounts(batch); !followed) return followed.error();
    }
    return batch;
  }

  bool watchesRoot() const { return rootWd_ >= 0; }

  Status watchOpenFolder(std::intptr_t, std::string_view path) override {
    std::string relative;
    if (path.size() > root_.size()) {
      relative.assign(path.substr(root_.size() + (root_.ends_with('/') ? 0 : 1)));
    }
    // By path: a folder renamed since it was opened is reported by its parent's watch, which
    // is in place already, and is then watched under its new path. The system call is made
    // outside addMu_, so that the scan's threads look their folders up side by side; only the
    // tables are changed in turn.
    {
      std::lock_guard lock(addMu_);
      if (Status room = roomFor(relative); !room) return room;
      ++adding_;
    }
    const int wd = ::inotify_add_watch(fd_, fullPath(relative).c_str(), eventsFor(relative));
    const int code = errno;
    std::lock_guard lock(addMu_);
    --adding_;
    return recordAdded(relative, wd, code);
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

 private:
  // Reads the events that are ready into `batch`. A bounded number of reads per call: a tree
  // that never stops changing still lets the caller act on what came so far.
  Status readEvents(WatchBatch& batch) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (int reads = 0; reads < 16; ++reads) {
      const ssize_t count = ::read(fd_, buffer, sizeof buffer);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return errnoError(errno, "read inotify");
      }
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (Status handled = handle(*event, batch); !handled) return handled.error();
      }
      if (batch.rootGone) break;
    }
    return {};
  }

  // Each mount point below the root that came or went names another tree now: the watches of
  // the tree it names no longer are dropped, the one it names is watched, and the mount point
  // is reported as a folder that changed. A mount on the root or above ends the watch.
  Status followMounts(WatchBatch& batch) {
    const MountTable::Changes changes = mounts_.reread();
    if (changes.covering) {
      batch.rootGone = true;
      return {};
    }
    std::vector<std::string> done;  // mount points handled, whose trees cover those below them
    for (const std::string& relative : changes.below) {
      if (std::any_of(done.begin(), done.end(),
                      [&](const std::string& above) { return relative.starts_with(above + '/'); })) {
        continue;
      }
      if (!entered(relative)) continue;
      done.push_back(relative);
      forgetTree(relative, true);
      if (Status added = addTree(relative); !added) return added;
      const auto slash = relative.rfind('/');
      if (slash == std::string::npos) {
        batch.changes.push_back({"", relative, true});
      } else {
        batch.changes.push_back({relative.substr(0, slash), relative.substr(slash + 1), true});
      }
    }
    return {};
  }

  // Whether the options let in every folder on the way to `relative`, itself included.
  bool entered(std::string_view relative) const {
    if (!options_.enterFolder) return true;
    while (!relative.empty()) {
      const auto slash = relative.find('/');
      if (!options_.enterFolder(relative.substr(0, slash))) return false;
      if (slash == std::string_view::npos) break;
      relative.remove_prefix(slash + 1);
    }
    return true;
  }

  std::string fullPath(const std::string& relative) const {
    if (relative.empty()) return root_;
    return root_.ends_with('/') ? root_ + relative : root_ + '/' + relative;
  }

  Status addOne(const std::string& relative) {
    if (Status room = roomFor(relative); !room) return room;
    const int wd = ::inotify_add_watch(fd_, fullPath(relative).c_str(), eventsFor(relative));
    return recordAdded(relative, wd, errno);
  }

  // Whether one more folder may be watched, counting those being added now.
  Status roomFor(const std::string& relative) const {
    if (options_.folderLimit != 0 && wdOf_.size() + adding_ >= options_.folderLimit &&
        !wdOf_.contains(relative)) {
      return makeError(ErrorKind::kOther, "the limit of " + std::to_string(options_.folderLimit) +
                                              " watched folders is reached");
    }
    return {};
  }

  // Notes the watch `wd` of `relative`, or, for -1, why there is none (`code`).
  Status recordAdded(const std::string& relative, int wd, int code) {
    if (wd < 0) {
      if (code == ENOSPC) {
        return makeError(ErrorKind::kOther,
                         "the system's limit of inotify watches (fs.inotify.max_user_watches = " +
                             systemWatchLimit() +
                             ") is reached; raise it, for example with "
                             "\"sysctl fs.inotify.max_user_watches=524288\" as root");
      }
      if (code == ENOENT || code == ENOTDIR || code == EACCES || code == ELOOP) return {};
      return errnoError(code, "watch " + fullPath(relative));
    }
    if (relative.empty()) rootWd_ = wd;
    // The same folder reached again keeps one watch under its latest path.
    if (auto known = pathOf_.find(wd); known != pathOf_.end() && known->second != relative) {
      wdOf_.erase(known->second);
    }
    pathOf_[wd] = relative;
    wdOf_[relative] = wd;
    return {};
  }

  // Drops the watches of `relative` and of every folder below it; `fromSystem` also ends
  // them in the kernel (for a folder moved away, which the kernel would go on watching).
  void forgetTree(const std::string& relative, bool fromSystem) {
    const std::string below = relative + '/';
    // Every path below `relative` begins with it, so the run of such keys holds them all
    // (beside siblings such as "a b" and "a.b", which stay).
    for (auto it = wdOf_.lower_bound(relative); it != wdOf_.end() && it->first.starts_with(relative);) {
      if (it->first != relative && !it->first.starts_with(below)) {
        ++it;
        continue;
      }
      if (fromSystem) (void)::inotify_rm_watch(fd_, it->second);
      pathOf_.erase(it->second);
      it = wdOf_.erase(it);
    }
  }

  Status handle(const inotify_event& event, WatchBatch& batch) {
    if (event.mask & IN_Q_OVERFLOW) {
      batch.overflow = true;
      return {};
    }
    const auto known = pathOf_.find(event.wd);
    if (known == pathOf_.end()) return {};
    const std::string folder = known->second;
    if (event.mask & IN_IGNORED) {
      if (event.wd == rootWd_) batch.rootGone = true;
      if (auto path = wdOf_.find(folder); path != wdOf_.end() && path->second == event.wd) {
        wdOf_.erase(path);
      }
      pathOf_.erase(known);
      return {};
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A folder below the root is reported by its parent's watch.
      if (event.wd == rootWd_) batch.rootGone = true;
      return {};
    }
    const std::string_view name =
        event.len == 0 ? std::string_view() : std::string_view(event.name, std::strlen(event.name));
    if (name.empty()) {
      // The root's own attributes: whether it can be read at all.
      if (event.wd == rootWd_ && (event.mask & IN_ATTRIB)) batch.changes.push_back({"", "", true});
      return {};
    }
    const bool isFolder = (event.mask & IN_ISDIR) != 0;
    if (isFolder) {
      const std::string relative = joinRelative(folder, name);
      if (event.mask & (IN_MOVED_FROM | IN_DELETE)) forgetTree(relative, event.mask & IN_MOVED_FROM);
      // A folder that arrives, or whose permissions change (it may have become readable), is
      // watched with everything below it before the change is reported.
      if ((event.mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) &&
          (!options_.enterFolder || options_.enterFolder(name))) {
        if (Status added = addTree(relative); !added) return added;
      }
    }
    batch.changes.push_back({folder, std::string(name), isFolder});
    return {};
  }

  // Orders the tables' changes by watchOpenFolder() from several scan threads.
  std::mutex addMu_;
  std::size_t adding_ = 0;  // guarded by addMu_: watches being added outside it
  const int fd_;
  const int wakeFd_;
  const std::string root_;
  const WatchOptions options_;
  MountTable mounts_;
  int rootWd_ = -1;
  std::unordered_map<int, std::string> pathOf_;
  std::map<std::string, int> wdOf_;
};

RootIdentity::Entry identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint32_t>(st.st_mode), static_cast<std::uint32_t>(st.st_uid)};
}

}  // namespace

RootIdentity rootIdentity(const std::string& root) {
  RootIdentity identity;
  struct stat st;
  if (::lstat(root.c_str(), &st) == 0) identity.entry = identityOf(st);
  if (::stat(root.c_str(), &st) == 0) identity.target = identityOf(st);
  return identity;
}

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const std::string& root,
                                                        const WatchOptions& options) {
  auto watch = startEmpty(root, options);
  if (!watch) return watch;
  auto& inotify = static_cast<InotifyWatch&>(**watch);
  if (Status added = inotify.addTree(""); !added) return added.error();
  if (!inotify.watchesRoot()) return makeError(ErrorKind::kPermission, "cannot watch " + root);
  return watch;
}

Result<std::unique_ptr<FolderWatch>> FolderWatch::startEmpty(const std::string& root,
                                                             const WatchOptions& options) {
  auto status = fileStatus(root);
  if (!status) return status.error();
  if (!status->isFolder) return makeError(ErrorKind::kInvalid, "root is not a directory");
  struct statfs system;
  std::string systemName;
  if (::statfs(root.c_str(), &system) == 0 &&
      sendsNoNotifications(static_cast<long>(system.f_type), systemName)) {
    return makeError(ErrorKind::kOther, "the folder lies on a " + systemName +
                                            " file system, which reports no changes made elsewhere");
  }
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE) {
      return makeError(ErrorKind::kOther,
                       "the system's limit of inotify instances (fs.inotify.max_user_instances) is "
                       "reached; raise it, for example with \"sysctl "
                       "fs.inotify.max_user_instances=512\" as root");
    }
    return errnoError(errno, "inotify");
  }
  const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) {
    const int code = errno;
    ::close(fd);
    return errnoError(code, "eventfd");
  }
  return std::unique_ptr<FolderWatch>(std::make_unique<InotifyWatch>(fd, wakeFd, root, options));
}

}  // namespace platform
