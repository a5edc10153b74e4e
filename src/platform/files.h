#pragma once
// File-system services. Only "/" separates path elements (paths.h holds the path text rules,
// folders.h the user's folders).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform {

struct FileStatus {
  bool isFolder = false;
  bool isLink = false;  // only from linkStatus()
  std::int64_t size = 0;
  std::int64_t modTimeNanos = 0;  // since 1970-01-01 UTC
  // Neither a file of bytes nor a folder: a FIFO, a device or a socket. Opening one for
  // reading can wait for ever (a FIFO without a writer), so nothing here reads one.
  bool isSpecial = false;

  bool isRegularFile() const { return !isFolder && !isLink && !isSpecial; }
};

// Status of `path`, following links. kNotFound when nothing is there.
Result<FileStatus> fileStatus(const std::string& path);
// Status of `path` itself; a link reports isLink.
Result<FileStatus> linkStatus(const std::string& path);
bool isExistingFile(const std::string& path);    // exists and is not a folder
bool isExistingFolder(const std::string& path);  // exists and is a folder

enum class EntryType { kFile, kFolder, kLink, kOther };
struct FolderEntry {
  std::string name;
  EntryType type = EntryType::kFile;
};

// The entries of one folder, in the system's order, without "." and "..". On a failure part
// way through, the entries read so far are returned through `partial` when it is given.
Result<std::vector<FolderEntry>> listFolder(const std::string& path,
                                            std::vector<FolderEntry>* partial = nullptr);

enum class WalkAction { kContinue, kSkipFolder, kStop };
struct WalkEntry {
  const std::string& path;  // root joined with the relative path
  std::string_view name;    // the last element
  EntryType type;           // a link is reported as kLink and never entered
  const Error* error;       // set when this entry's status or listing failed
};
// Depth-first walk below `root` (not including it): a folder is reported before its contents,
// each folder's entries in byte order of their names, links are not followed. A folder whose
// listing fails is reported a second time with `error` set, after what was listed of it.
// Uses the types the listing reports, so a tree costs one listing per folder.
Status walkTree(const std::string& root, const std::function<WalkAction(const WalkEntry&)>& visit);

// Paths side by side in one block: a long list costs two allocations, not one per path.
struct PathList {
  std::string text;
  std::vector<std::size_t> ends;  // where each path ends in `text`

  std::size_t size() const { return ends.size(); }
  std::string_view operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(text).substr(begin, ends[index] - begin);
  }
};

struct TreeFilter {
  // Whether to enter a folder below the root, by its name. A folder left out is never read.
  std::function<bool(std::string_view name)> enterFolder;
  // Whether to keep an entry that is not a folder (a link is never followed), by its name.
  std::function<bool(std::string_view name)> keepFile;
  // When set, called with each folder that is read, the root included, just before its entries
  // are: its open handle (-1 where the system lists folders by path) and its path. Lets a
  // watch cover the folders as they are read, so that the tree is read once.
  std::function<void(std::intptr_t handle, std::string_view path)> beforeReading;
};
// The entries below `root` that are not folders and that `filter` keeps, as paths relative to
// `root` ("/"-separated), in the order walkTree() reports them: depth-first, each folder's
// entries in byte order of their names. Up to `threads` threads read folders at once; both
// filters are called from all of them and must be safe for that. A folder that cannot be
// opened or read is passed over after whatever was read of it. Fails only when the root
// itself cannot be opened as a folder.
Result<PathList> listTreeFiles(const std::string& root, const TreeFilter& filter,
                               unsigned threads);

enum class Sync { kNo, kYes };
// Writes `bytes` to a temporary name beside `path`, optionally flushes it to the disk, and
// renames it over `path`, so readers see the old or the new file, never a torn one.
Status writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode,
                           Sync sync);
// Reads a whole file; kInvalid when it holds more than `maxBytes`.
Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes);
Status createFolders(const std::string& path, unsigned mode);
Status removeFile(const std::string& path);
// Removes a folder that holds nothing; fails (and keeps it) otherwise.
Status removeEmptyFolder(const std::string& path);
Status renamePath(const std::string& from, const std::string& to);
// Renames `from` to `to` only when nothing at all is at `to` (a dangling link included);
// kExists otherwise, and `from` stays where it is.
Status renameWithoutReplacing(const std::string& from, const std::string& to);

enum class Links { kFollow, kRefuse };

// A file opened for reading; the handle closes when the object is destroyed.
class File {
 public:
  // Opens a regular file without waiting on what is not one: a FIFO, a device or a socket
  // is refused (kInvalid), and so is a link at `path` itself with Links::kRefuse.
  static Result<std::unique_ptr<File>> open(const std::string& path, Links links = Links::kFollow);
  // A file without a name, readable and writable, gone when the object is destroyed: for bytes
  // made once and sent many times. Its pages belong to the system's file cache, not to this
  // process's heap, and it can be sent without copying like any other file.
  static Result<std::unique_ptr<File>> createAnonymous(const std::string& label);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<FileStatus> status() const;
  // Reads up to `count` bytes at `offset`; 0 at the end of the file.
  Result<std::size_t> readAt(std::uint64_t offset, char* buffer, std::size_t count) const;
  // Writes all of `bytes` at the current end (files from createAnonymous()).
  Status append(std::string_view bytes);
  // The system's handle (a descriptor on POSIX), for zero-copy sending.
  std::intptr_t nativeHandle() const { return handle_; }

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

enum class SendOutcome { kSent, kWouldBlock, kFailed };
struct SendResult {
  SendOutcome outcome = SendOutcome::kFailed;
  std::size_t bytes = 0;
};
// Sends up to `count` bytes of `file` from `offset` to a non-blocking socket without copying
// them through user space where the system allows it.
SendResult sendFileToSocket(std::intptr_t socket, const File& file, std::uint64_t offset,
                            std::size_t count);
// Sends up to `size` bytes of `data` to a non-blocking socket, as the start of a message that
// more sends finish at once: the system holds them back so that they leave together with what
// follows instead of in a small packet of their own.
SendResult sendWithMoreToFollow(std::intptr_t socket, const void* data, std::size_t size);
// While held, a socket sends only full segments and keeps a partial one back until the hold
// ends, which sends it at once. For a long reply written in many sends; failures are ignored.
void holdPartialSegments(std::intptr_t socket, bool hold);

// Raises the open-file soft limit to the hard limit, as servers do; failures are ignored.
void raiseOpenFileLimit();
// The open-file soft limit: how many descriptors this process may hold at once; 0 when the
// system sets none or it cannot be read.
std::size_t openFileLimit();

}  // namespace platform

namespace platform {
// Marks a descriptor so that child processes do not inherit it.
void keepFromChildren(std::intptr_t handle);
}  // namespace platform
