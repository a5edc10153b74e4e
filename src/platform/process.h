#pragma once
// Running outside programs: program search and child processes without a shell.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

// The file name of a program called `name` on this system: `name` itself on POSIX,
// `name` plus ".exe" on Windows.
std::string programFileName(std::string_view name);

// The absolute path of the program `name` as the system's usual search would find it in the
// folders of PATH; empty text when it is not there. The first match in search order decides:
// when that match comes from the working folder or a relative PATH folder, the result is
// empty, because such a program must never be run. A `name` with a "/" is not searched for
// and counts only when it is an absolute path to a program.
std::string findProgramOnPath(std::string_view name);
// The same with a given search path (the value PATH would have), so callers can test it.
std::string findProgramOnSearchPath(std::string_view name, std::string_view searchPath);

// Lines of standard output longer than this are cut (see OutputLine).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
// Only this much of the end of a child's standard error is kept.
inline constexpr std::size_t kMaxErrorBytes = 64 * 1024;

// One line of standard output, without its line feed and without a carriage return just
// before it. A line longer than kMaxLineBytes arrives once, cut to its first kMaxLineBytes
// bytes, with `overlong` set. A last line without a line feed arrives at the end.
struct OutputLine {
  std::string_view text;
  bool overlong = false;
};

enum class LineAction { kContinue, kDiscardRest };
// Called on the thread that runs the process. kDiscardRest: later output is read and thrown
// away, so the child still never blocks on a full pipe.
using LineCallback = std::function<LineAction(const OutputLine&)>;

enum class ErrorOutput {
  kSeparate,  // standard error read on its own pipe; its last kMaxErrorBytes are kept
  kJoined,    // standard error goes into the standard output pipe
};

// The scheduling priority of a child of runProcess() (ProcessOptions::priority), which any
// thread may lower while the child runs: its threads then yield to the system's other work of
// normal priority (POSIX: a nice value 10 above the service's, every thread of the child;
// Windows: the below-normal priority class). Lowering lasts for the rest of the child's life:
// on Linux a process without privilege may not raise a priority back, so no system is asked to.
class ChildPriority {
 public:
  ChildPriority() = default;
  ChildPriority(const ChildPriority&) = delete;
  ChildPriority& operator=(const ChildPriority&) = delete;

  // From now on below normal: at once for a child that runs, from its start for one to come.
  void lower();
  bool lowered() const;

  // While it lives, `child` (its pid, or its process handle on Windows) is the running child;
  // made by runProcess() once the child exists and gone before the child is reaped.
  class attachment {
   public:
    attachment() = default;
    explicit attachment(ChildPriority* owner) : owner_(owner) {}
    attachment(attachment&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    attachment& operator=(attachment&&) = delete;
    ~attachment();

   private:
    ChildPriority* owner_ = nullptr;
  };
  [[nodiscard]] static attachment attach(ChildPriority* priority, std::intptr_t child);

 private:
  mutable std::mutex mu_;
  std::intptr_t child_ = 0;  // guarded by mu_
  bool running_ = false;     // guarded by mu_
  bool lowered_ = false;     // guarded by mu_
};

// The system's side of ChildPriority::lower(): lowers the running child `child`.
void lowerChildPriority(std::intptr_t child);

struct ProcessOptions {
  ErrorOutput errorOutput = ErrorOutput::kSeparate;
  // When set, standard output is handed over line by line as it arrives and not collected.
  LineCallback onLine;
  // When not zero, a child still running this long after its start is ended (SIGKILL, or
  // TerminateProcess) and the output says `timedOut`.
  std::chrono::milliseconds timeLimit{0};
  // With a time limit: the limit counts from the child's last output on standard output
  // instead of from its start, so a child that keeps reporting runs as long as it needs and
  // one that has gone silent that long is ended.
  bool timeLimitSinceOutput = false;
  // When set, the child runs under it (see ChildPriority); normal priority until it is lowered.
  std::shared_ptr<ChildPriority> priority;
};

struct ProcessOutput {
  // The program's exit status; -1 when it was ended by a signal (see `signal`).
  int exitCode = -1;
  int signal = 0;
  // All of standard output, when no line callback was given.
  std::string standardOutput;
  // The last kMaxErrorBytes of standard error; empty with ErrorOutput::kJoined.
  std::string standardError;
  // Ended because it ran past ProcessOptions::timeLimit (or was silent that long).
  bool timedOut = false;

  bool succeeded() const { return exitCode == 0 && !timedOut; }
};

// Runs `program` (a path, used as given: there is no search) with `arguments` and no shell,
// reads its output until both pipes close, and waits for it to end. Standard input is the null
// device. The child inherits no descriptor of this process other than its three standard
// streams. An error means the program could not be started (kNotFound when it does not exist,
// kPermission when it may not be run); a program that ran returns its exit status, whatever it
// is. Blocks the calling thread; many threads may run processes at once.
Result<ProcessOutput> runProcess(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const ProcessOptions& options = {});

}  // namespace platform
