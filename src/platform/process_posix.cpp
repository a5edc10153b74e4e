// Child processes on POSIX: fork() and exec() without a shell. Everything the child needs is
// made before the fork, and the child itself only makes system calls: in a process with many
// threads, another thread may hold a lock of the allocator (or of the sanitizers' runtime) at
// the moment of the fork, and a child that touched such a lock would wait for ever.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/env.h"
#include "platform/errors_posix.h"
#include "platform/files.h"
#include "platform/output_lines.h"
#include "platform/paths.h"

extern char** environ;

namespace platform {
namespace {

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

// Everything the child needs, made before the fork.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int input = -1, output = -1, error = -1;  // become descriptors 0, 1 and 2
  int report = -1;  // close-on-exec; a failed exec writes its errno here
  pid_t parent = -1;
  unsigned descriptorLimit = 0;  // for kernels without close_range()
};

void closeRange(unsigned first, unsigned last, unsigned descriptorLimit) {
  if (first > last) return;
  if (::close_range(first, last, 0) == 0) return;
  // Kernels before 5.9 lack close_range(); close one by one up to the descriptor limit.
  const unsigned end = std::min(last, descriptorLimit - 1);
  for (unsigned fd = first; fd <= end && fd != UINT_MAX; ++fd) ::close(static_cast<int>(fd));
}

// The child between fork() and exec(): system calls only, no allocation, no lock. It ends
// with _exit(), never exit(), which would run the parent's atexit handlers and flush its
// stdio buffers a second time.
// On Linux the child is also tied to the service: if the service ends, however it ends (a
// kill -9 included), the kernel ends the child, so no FFmpeg run outlives the service that
// owns its temporary file.
[[noreturn]] void runChild(const ChildPlan& plan) noexcept {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan.parent) ::_exit(127);  // the service ended before the tie was made
#endif
  // The sources are all above 2, so each dup2() makes a copy without close-on-exec.
  int failure = 0;
  if (::dup2(plan.input, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
      ::dup2(plan.error, STDERR_FILENO) < 0) {
    failure = errno;
  } else {
    // Nothing but the standard streams is inherited, whether it was opened close-on-exec or
    // not; the report pipe closes itself at the exec.
    const auto report = static_cast<unsigned>(plan.report);
    closeRange(STDERR_FILENO + 1, report - 1, plan.descriptorLimit);
    closeRange(report + 1, UINT_MAX, plan.descriptorLimit);
    ::execve(plan.program, plan.argv, plan.envp);
    failure = errno;
  }
  const char* bytes = reinterpret_cast<const char*>(&failure);
  std::size_t left = sizeof failure;
  while (left > 0) {
    const ssize_t n = ::write(plan.report, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  ::_exit(127);
}

pid_t forkChild() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Unlike fork(), _Fork() runs no atfork handlers, whose code the child could not trust.
  return ::_Fork();
#else
  return ::fork();
#endif
}

// Starts the child of `plan` and waits until it has executed the program or failed to.
// Returns its pid, or -1 with the reason in `failure`.
pid_t startChild(ChildPlan plan, std::pair<Descriptor, Descriptor> reportPipe, int& failure) {
  plan.report = reportPipe.second.get();
  const pid_t pid = forkChild();
  if (pid == 0) runChild(plan);
  if (pid < 0) {
    failure = errno;
    return -1;
  }
  reportPipe.second.reset();
  // The pipe ends at the exec, with nothing written; a failure arrives as the child's errno.
  int reported = 0;
  std::size_t got = 0;
  while (got < sizeof reported) {
    const ssize_t n = ::read(reportPipe.first.get(), reinterpret_cast<char*>(&reported) + got,
                             sizeof reported - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return pid;
  // The child has ended or is about to; reap it so it leaves no zombie.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  failure = got == sizeof reported ? reported : EIO;
  return -1;
}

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

void lowerChildPriority(std::intptr_t child) {
  constexpr int kLowerBy = 10, kLowest = 19;
  const auto pid = static_cast<pid_t>(child);
  // Counted from the service's own main thread (on Linux each thread has its own).
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const int lowered = std::min(kLowest, (errno == 0 ? own : 0) + kLowerBy);
#ifdef __linux__
  // The nice value belongs to each thread, and a new thread takes its creator's: every thread
  // the child has is lowered, again while one started meanwhile is found still at its own.
  char tasks[64];
  std::snprintf(tasks, sizeof tasks, "/proc/%d/task", static_cast<int>(pid));
  for (int pass = 0; pass < 4; ++pass) {
    DIR* folder = ::opendir(tasks);
    if (folder == nullptr) break;
    bool changed = false;
    while (const dirent* entry = ::readdir(folder)) {
      char* end = nullptr;
      const long thread = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || thread <= 0) continue;
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
      if (errno != 0 || now >= lowered) continue;
      changed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), lowered) == 0 || changed;
    }
    ::closedir(folder);
    if (!changed) break;
  }
#else
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), lowered);
#endif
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

  auto reportPipe = makePipe();
  if (!reportPipe) return reportPipe.error();

  // The child must not allocate, so its argument list and descriptor limit are made here.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit <= 0 || limit > INT_MAX) limit = INT_MAX;

  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.input = nullInput.get();
  plan.output = outWrite.get();
  plan.error = errWrite.get() >= 0 ? errWrite.get() : outWrite.get();
  plan.parent = ::getpid();
  plan.descriptorLimit = static_cast<unsigned>(limit);
  int failure = 0;
  const pid_t pid = startChild(plan, std::move(*reportPipe), failure);
  if (pid < 0) return errnoError(failure, "could not start " + program);

  // The child has its own copies now; keeping ours open would hide the end of its output.
  outWrite.reset();
  errWrite.reset();
  nullInput.reset();

  ProcessOutput output;
  {
    // Let go of before the child is reaped, after which its pid may name another process.
    const ChildPriority::attachment attached = ChildPriority::attach(options.priority.get(), pid);
    drainPipes(pid, outRead.get(), errRead.get(), options, output);
  }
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
