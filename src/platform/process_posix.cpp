// Child processes on POSIX: Boost.Process v2 forks and executes; the pipes, the descriptor
// clean-up in the child and the waiting are ours.
#include "platform/process.h"

// There is no Boost.Filesystem in the build; Boost.Process works with std::filesystem.
#ifndef BOOST_PROCESS_USE_STD_FS
#define BOOST_PROCESS_USE_STD_FS 1
#endif

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

// Boost.Process 1.81 expects these when it is told to use std::filesystem.
#include <boost/optional.hpp>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/process/v2/posix/default_launcher.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/env.h"
#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/output_lines.h"
#include "platform/paths.h"

namespace platform {
namespace {

namespace bp = boost::process::v2;

// An owned descriptor.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Moves `fd` above the standard streams. A service started with a standard stream closed
// would otherwise get a pipe end at 0, 1 or 2, and the child's dup2() onto that same number
// would keep its close-on-exec flag.
bool moveAboveStandardStreams(Descriptor& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  fd = Descriptor(moved);
  return true;
}

// A pipe whose two ends are close-on-exec from the moment they exist, so a child started
// by another thread at the same time cannot inherit them.
Result<std::pair<Descriptor, Descriptor>> makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errnoError(errno, "pipe");
  std::pair<Descriptor, Descriptor> pipe{Descriptor(ends[0]), Descriptor(ends[1])};
  if (!moveAboveStandardStreams(pipe.first) || !moveAboveStandardStreams(pipe.second)) {
    return errnoError(errno, "pipe");
  }
  return pipe;
}

void closeRange(unsigned first, unsigned last) {
  if (::close_range(first, last, 0) == 0) return;
  // Kernels before 5.9 lack close_range(); close one by one up to the descriptor limit.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > INT_MAX) limit = INT_MAX;
  const unsigned end = last < static_cast<unsigned>(limit) ? last : static_cast<unsigned>(limit) - 1;
  for (unsigned fd = first; fd <= end && fd != UINT_MAX; ++fd) ::close(static_cast<int>(fd));
}

// Runs in the child between fork() and exec(), after the standard streams are in place.
// Boost closes the descriptors it does not need as well, but its range arithmetic in 1.81
// leaves those below its own error pipe open; this closes everything above 2 except the
// launcher's own list (the error pipe that reports a failed exec), without allocating.
// It also ends a child whose exec failed with _exit(): Boost would call exit(), which runs
// the parent's atexit handlers and flushes its stdio buffers a second time.
// On Linux the child is also tied to the service: if the service ends, however it ends (a
// kill -9 included), the kernel ends the child, so no FFmpeg run outlives the service that
// owns its temporary file.
struct ChildDescriptorCleanup {
  pid_t parent = ::getpid();

  bp::error_code on_exec_setup(bp::posix::default_launcher& launcher,
                               const std::filesystem::path&, const char* const*&) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the service ended before the tie was made
#endif
    unsigned low = STDERR_FILENO + 1;
    for (;;) {
      unsigned next = UINT_MAX;  // the smallest descriptor to keep at or above `low`
      for (int fd : launcher.fd_whitelist) {
        if (fd >= 0 && static_cast<unsigned>(fd) >= low && static_cast<unsigned>(fd) < next) {
          next = static_cast<unsigned>(fd);
        }
      }
      if (next == UINT_MAX) {
        closeRange(low, UINT_MAX);
        break;
      }
      if (next > low) closeRange(low, next - 1);
      low = next + 1;
    }
    return {};
  }

  void on_exec_error(bp::posix::default_launcher&, const std::filesystem::path&,
                     const char* const*&, const bp::error_code&) {
    ::_exit(127);
  }
  // Boost 1.81 detects the hook above through this signature; it is never called.
  void on_exec_error(bp::posix::default_launcher&, const bp::error_code&,
                     const std::filesystem::path&, const char* const*&, const bp::error_code&) {}
};

// Reads both pipes until each reports its end, so a child that fills one of them while we
// wait on the other never blocks. A child that runs past the options' time limit is killed,
// and reading stops there; with `timeLimitSinceOutput` the limit starts again at each output.
void drainPipes(int pid, int outFd, int errFd, const ProcessOptions& options, ProcessOutput& output) {
  using Clock = std::chrono::steady_clock;
  const bool limited = options.timeLimit.count() > 0;
  Clock::time_point deadline = Clock::now() + options.timeLimit;
  LineSplitter splitter(options.onLine);
  // On the heap for this run alone: a thread_local buffer would be part of every thread's
  // static TLS block, zeroed at each thread's start (the server's pools and every job's
  // thread), whether it ever runs a process or not.
  constexpr std::size_t kBufferBytes = 64 * 1024;
  const std::unique_ptr<char[]> storage = std::make_unique_for_overwrite<char[]>(kBufferBytes);
  char* const buffer = storage.get();
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = errFd >= 0 ? 2 : 1;
  if (errFd < 0) fds[1].fd = -1;
  while (open > 0) {
    int wait = -1;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        output.timedOut = true;
        break;
      }
      wait = static_cast<int>(std::min<long long>(left, 60'000));
    }
    int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, kBufferBytes);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      const auto size = static_cast<std::size_t>(n);
      if (i == 0 && options.timeLimitSinceOutput) deadline = Clock::now() + options.timeLimit;
      if (i == 1) {
        appendTail(output.standardError, buffer, size, kMaxErrorBytes);
      } else if (options.onLine) {
        splitter.feed(buffer, size);
      } else {
        output.standardOutput.append(buffer, size);
      }
    }
  }
  if (options.onLine) splitter.finish();
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string programFileName(std::string_view name) { return std::string(name); }

std::string findProgramOnPath(std::string_view name) {
  return findProgramOnSearchPath(name, environmentVariable("PATH").value_or(""));
}

std::string findProgramOnSearchPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    return name.front() == '/' && isExecutableFile(path) ? path : std::string();
  }
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    // An empty element names the working folder, as in every POSIX shell.
    std::string folder(searchPath.substr(start, end - start));
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + std::string(name);
    if (isExecutableFile(candidate)) {
      // The search would run this one; it counts only when its place does not depend on
      // the working folder.
      return folder.front() == '/' ? cleanPath(candidate) : std::string();
    }
    start = end + 1;
  }
  return {};
}

Result<ProcessOutput> runProcess(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
  if (program.empty()) return makeError(ErrorKind::kNotFound, "no program given");

  auto outPipe = makePipe();
  if (!outPipe) return outPipe.error();
  Descriptor outRead = std::move(outPipe->first);
  Descriptor outWrite = std::move(outPipe->second);
  Descriptor errRead, errWrite;
  if (options.errorOutput == ErrorOutput::kSeparate) {
    auto errPipe = makePipe();
    if (!errPipe) return errPipe.error();
    errRead = std::move(errPipe->first);
    errWrite = std::move(errPipe->second);
  }
  Descriptor nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (nullInput.get() < 0 || !moveAboveStandardStreams(nullInput)) {
    return errnoError(errno, "open /dev/null");
  }

  boost::asio::io_context context;
  bp::posix::default_launcher launcher;
  bp::error_code ec;
  int pid = -1;
  try {
    const int errTarget = errWrite.get() >= 0 ? errWrite.get() : outWrite.get();
    auto process = launcher(context.get_executor(), ec, std::filesystem::path(program), arguments,
                            bp::process_stdio{nullInput.get(), outWrite.get(), errTarget},
                            ChildDescriptorCleanup{});
    // From here on the pid is ours to wait for; without detach() the handle would kill it.
    if (!ec) process.detach();
    pid = launcher.pid;
  } catch (const std::exception& e) {
    // Boost throws only after the fork, when it cannot watch the child; the child runs on
    // and is waited for below.
    pid = launcher.pid;
    if (pid <= 0) return makeError(ErrorKind::kOther, "could not start " + program + ": " + e.what());
  }
  if (ec) {
    // A child whose exec failed has ended already; reap it so it leaves no zombie.
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return errnoError(ec.value(), "could not start " + program);
  }

  // The child has its own copies now; keeping ours open would hide the end of its output.
  outWrite.reset();
  errWrite.reset();
  nullInput.reset();

  ProcessOutput output;
  drainPipes(pid, outRead.get(), errRead.get(), options, output);
  // Normally both pipes have ended here. If reading failed, closing them turns a child that
  // is still writing into one that gets EPIPE, instead of one we wait for forever.
  outRead.reset();
  errRead.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errnoError(errno, "wait for " + program);
  }
  if (WIFEXITED(status)) {
    output.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

}  // namespace platform
