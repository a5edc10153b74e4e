// Folder watching on Windows: one ReadDirectoryChangesW on the root covers the whole tree.
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/errors_windows.h"
#include "platform/files.h"
#include "platform/folder_watch.h"

namespace platform {
namespace {

// Creating, deleting and renaming come through the two name flags, edits through size and write
// time, changed permissions through attributes and security. Last-access time is left out, so
// merely reading a file does not count as a change.
constexpr DWORD kNotify = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SECURITY;

// Splits "a\b\c" into the folder "a/b" and the name "c".
void splitRelative(std::string relative, std::string& folder, std::string& name) {
  std::replace(relative.begin(), relative.end(), '\\', '/');
  const auto slash = relative.rfind('/');
  // No slash means an entry of the root itself, which is reported with an empty folder: "Top.mp3"
  // gives "" and "Top.mp3".
  if (slash == std::string::npos) {
    folder.clear();
    name = std::move(relative);
  } else {
    folder = relative.substr(0, slash);
    name = relative.substr(slash + 1);
  }
}

// Keeps one overlapped request open on the root and turns each completed one into a batch. start()
// makes the first request; wait() reads a finished one and makes the next. While pending_ is true
// the system may write to buffer_ and overlapped_ at any moment, so neither may be moved, resized
// or freed then. The object owns its three handles.
class DirectoryChangesWatch final : public FolderWatch {
 public:
  // Takes over the three handles. The buffer is 16384 DWORDs, 64 KiB, the largest that the call
  // accepts for a folder on a network share.
  DirectoryChangesWatch(HANDLE folder, HANDLE done, HANDLE wake, std::string root, WatchOptions options)
      : folder_(folder), done_(done), wake_(wake), root_(std::move(root)), options_(std::move(options)),
        buffer_(64 * 1024 / sizeof(DWORD)) {}
  ~DirectoryChangesWatch() override {
    // Cancelling only asks for the end of the request. The blocking GetOverlappedResult waits
    // until the system has let go of buffer_ and overlapped_, which are freed right after.
    if (pending_) {
      ::CancelIoEx(folder_, &overlapped_);
      DWORD ignored = 0;
      ::GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
    }
    ::CloseHandle(folder_);
    ::CloseHandle(done_);
    ::CloseHandle(wake_);
  }

  // Hands buffer_ to the system for the next changes, so whatever it held must have been read
  // before. On failure pending_ stays as it was, false, and the next wait() tries again.
  Status request() {
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = done_;
    ::ResetEvent(done_);
    if (!::ReadDirectoryChangesW(folder_, buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(DWORD)),
                                 TRUE, kNotify, nullptr, &overlapped_, nullptr)) {
      return lastWindowsError("watch " + root_);
    }
    pending_ = true;
    return {};
  }

  // A negative timeout waits without end. When the time is up or wake() was called, the batch
  // comes back empty and the request stays open, so the next wait() goes on with it.
  Result<WatchBatch> wait(std::chrono::milliseconds timeout) override {
    WatchBatch batch;
    if (!pending_) {
      if (Status requested = request(); !requested) return requested.error();
    }
    // The cap of INT_MAX milliseconds, about 24 days, keeps a huge timeout from wrapping in the
    // cast or turning into INFINITE.
    const DWORD millis = timeout.count() < 0 ? INFINITE
                                             : static_cast<DWORD>(std::min<long long>(timeout.count(), INT_MAX));
    // If both events are set, the lower index wins: the changes are returned first, and the wake
    // event stays set to end the next wait.
    HANDLE handles[2] = {done_, wake_};
    const DWORD woke = ::WaitForMultipleObjects(2, handles, FALSE, millis);
    if (woke != WAIT_OBJECT_0) return batch;  // woken, or the time is up
    DWORD bytes = 0;
    // Cleared before the result is read, so that after any early return below the next wait()
    // makes a new request and the destructor does not wait for a finished one.
    pending_ = false;
    if (!::GetOverlappedResult(folder_, &overlapped_, &bytes, FALSE)) {
      const DWORD code = ::GetLastError();
      // Removing the root also ends the request with an error, so the root is looked at before the
      // code is judged: a missing root, or one that is no longer a folder, is a result and not an
      // error.
      auto status = fileStatus(root_);
      if (!status || !status->isFolder) {
        batch.rootGone = true;
        return batch;
      }
      if (code == ERROR_NOTIFY_ENUM_DIR) {
        batch.overflow = true;
        return batch;
      }
      return windowsError(code, "watch " + root_);
    }
    // No bytes: more changes came than the buffer holds.
    if (bytes == 0) {
      batch.overflow = true;
    } else {
      collect(bytes, batch);
    }
    // Must come after collect(), because the new request gives the buffer back to the system.
    // Changes made between the two requests are not lost: the system gathers them for the open
    // handle.
    if (Status requested = request(); !requested) {
      auto status = fileStatus(root_);
      if (!status || !status->isFolder) {
        // Changes already collected go out in the same batch as rootGone.
        batch.rootGone = true;
        return batch;
      }
      return requested.error();
    }
    return batch;
  }

  // Works from another thread while wait() blocks. The event remembers one call until a wait
  // consumes it, so a wake just before wait() still counts, and several in a row count as one.
  void wake() override { ::SetEvent(wake_); }

  // The one watch of the root covers every folder already.
  Status watchOpenFolder(std::intptr_t, std::string_view) override { return {}; }

 private:
  // Whether a change below a folder the options leave out.
  bool leftOut(const std::string& folder) const {
    if (!options_.enterFolder) return false;
    // Asks the option about each part from the top: for "keep/skip/deep" it accepts "keep",
    // refuses "skip" and never gets to "deep". Only the containing folder is tested, so a change
    // to the entry "skip" itself is still reported.
    std::string_view rest = folder;
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      if (!options_.enterFolder(rest.substr(0, slash))) return true;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    return false;
  }

  // Walks the chain of variable-length records in the first `bytes` bytes of buffer_, copying what
  // it needs, so nothing in the batch points into the buffer.
  void collect(DWORD bytes, WatchBatch& batch) {
    const char* data = reinterpret_cast<const char*>(buffer_.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(data + at);
      FolderChange change;
      // FileNameLength counts bytes and the name has no terminating null, hence the division and
      // the explicit length.
      splitRelative(narrow(std::wstring_view(info->FileName, info->FileNameLength / sizeof(WCHAR))),
                    change.folder, change.name);
      if (!leftOut(change.folder)) {
        // The notification does not say whether the entry is a folder: one that still exists
        // is asked; one that is gone may have been a folder.
        auto status = linkStatus(root_ + "/" + (change.folder.empty() ? change.name : change.folder + "/" + change.name));
        // A link to a folder does not count as a folder here.
        const bool isFolder = status && status->isFolder && !status->isLink;
        change.mayBeFolder = !status || isFolder;
        // A folder is "modified" whenever its contents change, which they report themselves.
        if (!(info->Action == FILE_ACTION_MODIFIED && isFolder)) batch.changes.push_back(std::move(change));
      }
      // The offset counts from the start of this record, not of the buffer; zero marks the last
      // one.
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  HANDLE folder_;
  HANDLE done_;
  HANDLE wake_;
  const std::string root_;
  const WatchOptions options_;
  std::vector<DWORD> buffer_;  // DWORD-aligned, as the call requires
  OVERLAPPED overlapped_{};
  bool pending_ = false;
};

// The entry at `path`, or with `flags` holding FILE_FLAG_OPEN_REPARSE_POINT, the link itself.
RootIdentity::Entry identityOf(const std::string& path, DWORD flags) {
  RootIdentity::Entry identity;
  // Backup semantics are needed to open a folder at all. If the entry cannot be opened, the
  // identity keeps its default values.
  HANDLE file = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) return identity;
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileInformationByHandle(file, &info)) {
    identity.device = info.dwVolumeSerialNumber;
    identity.node = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.mode = info.dwFileAttributes;
  }
  ::CloseHandle(file);
  return identity;
}

}  // namespace

RootIdentity rootIdentity(const std::string& root) {
  // The first entry is the link itself, the second what it leads to, so pointing a link elsewhere
  // shows too. For a plain folder both are the same.
  return {identityOf(root, FILE_FLAG_OPEN_REPARSE_POINT), identityOf(root, 0)};
}

Result<std::unique_ptr<FolderWatch>> FolderWatch::start(const std::string& root,
                                                        const WatchOptions& options) {
  auto status = fileStatus(root);
  if (!status) return status.error();
  if (!status->isFolder) return makeError(ErrorKind::kInvalid, "root is not a directory");
  if (options.folderLimit != 0) {
    // One watch covers the tree here; the limit is kept as on other systems, at the start.
    std::size_t folders = 1;
    (void)walkTree(root, [&](const WalkEntry& entry) {
      if (entry.type != EntryType::kFolder || entry.error != nullptr) return WalkAction::kContinue;
      if (options.enterFolder && !options.enterFolder(entry.name)) return WalkAction::kSkipFolder;
      return ++folders > options.folderLimit ? WalkAction::kStop : WalkAction::kContinue;
    });
    if (folders > options.folderLimit) {
      return makeError(ErrorKind::kOther, "the limit of " + std::to_string(options.folderLimit) +
                                              " watched folders is reached");
    }
  }
  HANDLE folder = ::CreateFileW(widen(root).c_str(), FILE_LIST_DIRECTORY,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return lastWindowsError("open " + root);
  // `done` is reset by hand in request(), as overlapped calls expect; `wake` resets itself when a
  // wait takes it.
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (done == nullptr || wake == nullptr) {
    // Read before the handles are closed, since CloseHandle may replace the last error.
    Error error = lastWindowsError("event");
    if (done != nullptr) ::CloseHandle(done);
    if (wake != nullptr) ::CloseHandle(wake);
    ::CloseHandle(folder);
    return error;
  }
  // From here the watch owns the handles, and a failed request below closes them through its
  // destructor.
  auto watch = std::make_unique<DirectoryChangesWatch>(folder, done, wake, root, options);
  if (Status requested = watch->request(); !requested) {
    // Network shares and some file systems refuse to report changes.
    return makeError(ErrorKind::kOther, "the folder's file system reports no changes (" +
                                            requested.error().message + ")");
  }
  return std::unique_ptr<FolderWatch>(std::move(watch));
}

Result<std::unique_ptr<FolderWatch>> FolderWatch::startEmpty(const std::string& root,
                                                             const WatchOptions& options) {
  // The single request covers the whole tree from the start, so there is no empty state to begin
  // with.
  return start(root, options);
}

}  // namespace platform
