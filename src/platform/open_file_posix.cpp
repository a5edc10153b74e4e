// Open files on POSIX: whole-file reads, the File handle, and sending a file to a socket.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/status_posix.h"

namespace platform {
namespace {

Error notAFile(const std::string& path) {
  return makeError(ErrorKind::kInvalid, path + " is not a regular file");
}

// Opens a file or a folder for reading. A FIFO, a device or a socket is refused before it is
// opened, and the open itself does not wait (a FIFO put in its place meanwhile would block
// until a writer came), so no caller can hang on one.
Result<int> openForReading(const std::string& path, Links links) {
  struct stat st;
  const int found = links == Links::kFollow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found != 0) return errnoError(errno, "open " + path);
  if (S_ISLNK(st.st_mode)) return makeError(ErrorKind::kInvalid, path + " is a link");
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return notAFile(path);
  const int noFollow = links == Links::kRefuse ? O_NOFOLLOW : 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | noFollow);
  if (fd < 0) {
    if (errno == ELOOP && noFollow != 0) return makeError(ErrorKind::kInvalid, path + " is a link");
    return errnoError(errno, "open " + path);
  }
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    return notAFile(path);
  }
  // Reads of a file of bytes never wait; the flag goes, so nothing later depends on it. Of the
  // flags F_SETFL changes, the open above set O_NONBLOCK alone: no F_GETFL is needed to keep
  // the others.
  (void)::fcntl(fd, F_SETFL, 0);
  return fd;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, std::size_t maxBytes) {
  auto opened = openForReading(path, Links::kFollow);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::string content;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = errnoError(errno, "read " + path);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      return makeError(ErrorKind::kInvalid, path + " is too large");
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}


Result<std::unique_ptr<File>> File::open(const std::string& path, Links links) {
  auto opened = openForReading(path, links);
  if (!opened) return opened.error();
  return std::unique_ptr<File>(new File(*opened));
}

Result<std::unique_ptr<File>> File::createAnonymous(const std::string& label) {
  // An unnamed file in the temporary folder first: where that folder is an ordinary file
  // system, sendfile takes its cached pages in batches, as it does for any file on disk, while
  // a memfd's pages are looked up one by one (a reply of 40 MB from a memfd cost the server
  // about half as much again). Where the folder is a tmpfs the two are the same.
  int fd = ::open(temporaryFolder().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create(label.c_str(), MFD_CLOEXEC);
  if (fd < 0) return errnoError(errno, "create " + label);
  return std::unique_ptr<File>(new File(fd));
}

Status File::append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError(errno, "write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

File::~File() { ::close(static_cast<int>(handle_)); }

Result<FileStatus> File::status() const {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) return errnoError(errno, "fstat");
  return fileStatusFromStat(st);
}

Result<std::size_t> File::readAt(std::uint64_t offset, char* buffer, std::size_t count) const {
  for (;;) {
    ssize_t n = ::pread(static_cast<int>(handle_), buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return errnoError(errno, "read");
  }
}

namespace {

void ignoreSignal(int) {}

// sendfile() has no MSG_NOSIGNAL: writing to a peer that has gone away raises SIGPIPE for the
// whole process, whose default action would end the service whenever a player drops a
// connection mid-range. A handler that does nothing turns it into the EPIPE result alone.
// Unlike SIG_IGN, a handler is reset by exec(), so child programs still get the default.
bool catchBrokenPipes() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
      (current.sa_flags & SA_SIGINFO) == 0) {
    struct sigaction quiet {};
    quiet.sa_handler = ignoreSignal;
    quiet.sa_flags = SA_RESTART;
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGPIPE, &quiet, nullptr);
  }
  return true;
}

}  // namespace

SendResult sendFileToSocket(std::intptr_t socket, const File& file, std::uint64_t offset,
                            std::size_t count) {
  static const bool brokenPipesCaught = catchBrokenPipes();
  (void)brokenPipesCaught;
  off_t position = static_cast<off_t>(offset);
  for (;;) {
    ssize_t n = ::sendfile(static_cast<int>(socket), static_cast<int>(file.nativeHandle()),
                           &position, count);
    if (n > 0) return {SendOutcome::kSent, static_cast<std::size_t>(n)};
    if (n == 0) return {SendOutcome::kFailed, 0};  // the file is shorter than it was
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendOutcome::kWouldBlock, 0};
    return {SendOutcome::kFailed, 0};
  }
}

SendResult sendWithMoreToFollow(std::intptr_t socket, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(socket), data, size, MSG_MORE | MSG_NOSIGNAL);
    if (n >= 0) return {SendOutcome::kSent, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendOutcome::kWouldBlock, 0};
    return {SendOutcome::kFailed, 0};
  }
}

void holdPartialSegments(std::intptr_t socket, bool hold) {
  const int value = hold ? 1 : 0;
  (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace platform
