// Files on Windows through the wide-character API: status, folder listings, the walks of a
// tree, and folder creation, removal and renaming.
#include <windows.h>

#include <algorithm>

#include "platform/errors_windows.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace platform {

// Shared with open_file_windows.cpp.
std::int64_t nanosFromFileTime(const FILETIME& time);

namespace {

// Any reparse point counts as a link, whatever its kind.
bool isLinkAttribute(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

EntryType typeFromFind(const WIN32_FIND_DATAW& data) {
  // Symbolic links and junctions are reparse points; they are never entered.
  if (isLinkAttribute(data.dwFileAttributes)) return EntryType::kLink;
  // A link to a folder carries the directory attribute as well, so this test has to come after the
  // one for links.
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryType::kFolder;
  return EntryType::kFile;
}

// Calls `add(name, type)` for each entry of the folder `path` but "." and "..", in the
// system's order.
template <typename Add>
Status readEntries(const std::string& path, Add&& add) {
  std::wstring pattern = widen(path.empty() ? std::string(".") : path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return lastWindowsError("open " + path);
  // FindFirstFileExW has already filled `data` with an entry, so the body runs before
  // FindNextFileW is asked for another.
  for (;;) {
    const wchar_t* name = data.cFileName;
    // Only the exact names "." and ".." are dropped; ".a" and "..." are passed on.
    if (!(name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)))) {
      add(narrow(name), typeFromFind(data));
    }
    if (!::FindNextFileW(find, &data)) break;
  }
  // The code is taken before FindClose, which may overwrite it. The loop ends on failure as well
  // as at the end of the folder, and only the code tells them apart; entries passed to `add`
  // before a failure stay with the caller.
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return windowsError(code, "read " + path);
  return {};
}

// Orders by the bytes of the bare name, so "C" precedes "a", and the folder "a" with all its
// contents precedes "a.txt".
std::vector<FolderEntry> sortedByName(std::vector<FolderEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// Shared by all levels of one walk; it only refers to the visitor, which must outlive it.
struct WalkState {
  const std::function<WalkAction(const WalkEntry&)>& visit;
  bool stopped = false;
};

// Visits the entries below `path`, using that one string as a buffer for every level. On return
// `path` has its length from the call again, which the caller's loop relies on.
void walkFolder(std::string& path, WalkState& state) {
  std::vector<FolderEntry> entries;
  Status listed = readEntries(path, [&](std::string name, EntryType type) {
    entries.push_back(FolderEntry{std::move(name), type});
  });
  // A failed listing may still have yielded entries; they are visited first and the failure is
  // reported after them.
  entries = sortedByName(std::move(entries));
  const std::size_t baseLength = path.size();
  for (const FolderEntry& entry : entries) {
    if (path.empty() || !isPathSeparator(path.back())) path.push_back(pathSeparator());
    path += entry.name;
    // The view covers the tail of `path`: in "music/a.txt" it is the last 5 bytes. It holds only
    // until `path` changes, so a visitor that keeps the name must copy it.
    const std::string_view name(path.data() + path.size() - entry.name.size(), entry.name.size());
    const WalkAction action = state.visit(WalkEntry{path, name, entry.type, nullptr});
    if (action == WalkAction::kStop) {
      state.stopped = true;
    } else if (entry.type == EntryType::kFolder && action == WalkAction::kContinue) {
      walkFolder(path, state);
    }
    // Cuts off the name and any separator added for it, before a stop can return to the level
    // above.
    path.resize(baseLength);
    if (state.stopped) return;
  }
  // The folder itself is passed to the visitor with the error, so one below the root is seen a
  // second time. Its name is what follows the last separator; with none, npos + 1 wraps to 0 and
  // the whole path is the name.
  if (!listed) {
    const std::string_view name = path;
    if (state.visit(WalkEntry{path, name.substr(name.find_last_of("\\/") + 1), EntryType::kFolder,
                              &listed.error()}) == WalkAction::kStop) {
      state.stopped = true;
    }
  }
}

// The files below `folder` that `filter` keeps, depth first in name order; `relative` is the
// folder's path below the root, with "/" between elements as track ids have it.
void collectFiles(const std::string& folder, std::string& relative, const TreeFilter& filter,
                  PathList& out) {
  if (filter.beforeReading) filter.beforeReading(-1, folder);
  // A folder that cannot be read does not fail the listing: whatever entries came before the error
  // are used and the rest of the tree goes on.
  std::vector<FolderEntry> entries;
  (void)readEntries(folder, [&](std::string name, EntryType type) {
    entries.push_back(FolderEntry{std::move(name), type});
  });
  entries = sortedByName(std::move(entries));
  const std::size_t baseLength = relative.size();
  for (const FolderEntry& entry : entries) {
    if (entry.type == EntryType::kFolder) {
      if (filter.enterFolder && !filter.enterFolder(entry.name)) continue;
      if (!relative.empty()) relative += '/';
      relative += entry.name;
      collectFiles(joinPath(folder, entry.name), relative, filter, out);
      relative.resize(baseLength);
      continue;
    }
    // Links arrive here too, since only real folders are entered, and are kept or dropped by name
    // like files.
    if (filter.keepFile && !filter.keepFile(entry.name)) continue;
    if (!relative.empty()) {
      out.text += relative;
      out.text += '/';
    }
    // Paths lie end to end in `text`, and `ends` holds where each stops: "a/x" and "b" give "a/xb"
    // with ends 3 and 4.
    out.text += entry.name;
    out.ends.push_back(out.text.size());
  }
}

// Reads the attributes of the path itself without following a final link.
Result<FileStatus> statusOfAttributes(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return lastWindowsError("lstat " + path);
  }
  FileStatus status;
  status.isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.isLink = isLinkAttribute(data.dwFileAttributes);
  // The low half is unsigned, so widening it cannot spill sign bits into the high half: high 1 and
  // low 5 give 4294967301.
  status.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.modTimeNanos = nanosFromFileTime(data.ftLastWriteTime);
  return status;
}

}  // namespace

std::int64_t nanosFromFileTime(const FILETIME& time) {
  // 100 ns steps since 1601-01-01; 11644473600 s lie between that day and 1970-01-01.
  const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // The offset is those seconds times 10,000,000 steps. A time one second after 1970 leaves
  // 10,000,000 steps, which times 100 is 1,000,000,000 ns.
  return (ticks - 116444736000000000LL) * 100;
}

// Asks for no read or write access, as only metadata is wanted, and shares everything so that
// other users of the file are not blocked. FILE_FLAG_BACKUP_SEMANTICS is needed for opening
// folders.
Result<FileStatus> fileStatus(const std::string& path) {
  // Opening the path follows its links to what they name.
  HANDLE handle = ::CreateFileW(widen(path).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A file open elsewhere without sharing still has attributes to read.
    if (code == ERROR_SHARING_VIOLATION) {
      auto status = statusOfAttributes(path);
      // Matches the usual route below, which never marks its result as a link.
      if (status) status->isLink = false;
      return status;
    }
    return windowsError(code, "stat " + path);
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool read = ::GetFileInformationByHandle(handle, &info);
  // Saved before CloseHandle can replace it; it means something only when `read` is false.
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  if (!read) return windowsError(code, "stat " + path);
  FileStatus status;
  status.isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.modTimeNanos = nanosFromFileTime(info.ftLastWriteTime);
  return status;
}

Result<FileStatus> linkStatus(const std::string& path) { return statusOfAttributes(path); }

// Entries come in the system's order, unsorted. `partial` is written only on failure, with what
// was read until then.
Result<std::vector<FolderEntry>> listFolder(const std::string& path,
                                            std::vector<FolderEntry>* partial) {
  std::vector<FolderEntry> entries;
  Status listed = readEntries(path, [&](std::string name, EntryType type) {
    entries.push_back(FolderEntry{std::move(name), type});
  });
  if (!listed) {
    if (partial != nullptr) *partial = std::move(entries);
    return listed.error();
  }
  return entries;
}

Status walkTree(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit) {
  if (!isExistingFolder(root)) {
    // Separates a root that cannot be reached, which returns its own error, from one that exists
    // but is no folder.
    auto status = fileStatus(root);
    if (!status) return status.error();
    return makeError(ErrorKind::kNotFound, "open " + root + ": not a directory");
  }
  WalkState state{visit};
  std::string path = root;
  walkFolder(path, state);
  return {};
}

// The folders are read one after another: FindFirstFileExW answers from the file system's
// directory index in large batches, which leaves little for more threads to gain.
Result<PathList> listTreeFiles(const std::string& root, const TreeFilter& filter, unsigned) {
  const std::string top = root.empty() ? std::string(".") : root;
  auto status = fileStatus(top);
  if (!status) return status.error();
  if (!status->isFolder) return makeError(ErrorKind::kNotFound, "open " + root + ": not a directory");
  PathList out;
  std::string relative;
  collectFiles(top, relative, filter, out);
  return out;
}

// Creates missing parents first by calling itself, and succeeds if the folder is already there.
// The mode argument is unused here.
Status createFolders(const std::string& path, unsigned) {
  if (path.empty()) return makeError(ErrorKind::kInvalid, "mkdir: empty path");
  auto status = fileStatus(path);
  if (status) {
    if (status->isFolder) return {};
    return makeError(ErrorKind::kExists, "mkdir " + path + ": not a directory");
  }
  const std::string parent = folderName(path);
  // Stops climbing where the parent is the path itself, the current folder or a volume root, since
  // none of these is a further folder to create.
  if (parent != path && parent != "." && !isVolumeRoot(parent) && cleanPath(path) != parent) {
    Status made = createFolders(parent, 0);
    if (!made) return made;
  }
  if (!::CreateDirectoryW(widen(path).c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    // Another thread or process may create the folder after the check above; that counts as
    // success, but a file of that name does not.
    if (code == ERROR_ALREADY_EXISTS && isExistingFolder(path)) return {};
    return windowsError(code, "mkdir " + path);
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(widen(path).c_str())) return lastWindowsError("remove " + path);
  return {};
}

Status removeEmptyFolder(const std::string& path) {
  if (!::RemoveDirectoryW(widen(path).c_str())) return lastWindowsError("rmdir " + path);
  return {};
}

// Replaces an existing file at `to`. Copying is not allowed for, so a file cannot be moved to
// another volume this way.
Status renamePath(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return lastWindowsError("rename " + from);
  }
  return {};
}

// Without the replace flag, an existing `to` makes the call fail and stay untouched.
Status renameWithoutReplacing(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    return lastWindowsError("rename " + from);
  }
  return {};
}

// Windows sets no limit on open handles that a server must raise.
void raiseOpenFileLimit() {}

std::size_t openFileLimit() { return 0; }

void keepFromChildren(std::intptr_t handle) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace platform
