#include "platform/process.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_folder.h"

namespace platform {
namespace {

// See TheChildAllocatesNothingBeforeItsProgramRuns.
std::atomic<pid_t> watchedParent{0};
std::atomic<std::atomic<int>*> childAllocations{nullptr};

void* allocate(std::size_t size) {
  const pid_t parent = watchedParent.load(std::memory_order_relaxed);
  if (parent != 0 && ::getpid() != parent) {
    if (std::atomic<int>* counter = childAllocations.load()) counter->fetch_add(1);
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

// Runs a POSIX shell snippet; $1, $2... are `extra`.
Result<ProcessOutput> runShell(const std::string& script, const ProcessOptions& options = {},
                               std::vector<std::string> extra = {}) {
  // The shell takes the first word after the script as $0, so "sh" fills that place and `extra`
  // begins at $1.
  std::vector<std::string> arguments = {"-c", script, "sh"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return runProcess("/bin/sh", arguments, options);
}

std::vector<std::string> collectLines(const std::string& script,
                                      std::vector<bool>* overlong = nullptr) {
  std::vector<std::string> lines;
  ProcessOptions options;
  options.onLine = [&](const OutputLine& line) {
    // `text` is only a view, so the bytes are copied to outlive the callback.
    lines.emplace_back(line.text);
    if (overlong != nullptr) overlong->push_back(line.overlong);
    return LineAction::kContinue;
  };
  auto run = runShell(script, options);
  // EXPECT rather than ASSERT: gtest's fatal checks return without a value, which a function
  // returning a vector cannot do.
  EXPECT_TRUE(run.ok());
  return lines;
}

TEST(RunProcess, PassesArgumentsLiterallyAndReportsExitStatus) {
  // No shell stands between us and the program: quotes, spaces, "$" and leading dashes
  // arrive exactly as given.
  auto run = runShell("printf '[%s]' \"$@\"; exit 3", {}, {"a b", "$HOME", "-x", ""});
  ASSERT_TRUE(run.ok()) << run.error().message;
  // The shell's printf repeats its format for each argument, so every argument gets its own
  // brackets and the empty one still shows as "[]".
  EXPECT_EQ(run->standardOutput, "[a b][$HOME][-x][]");
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_FALSE(run->succeeded());
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  // `cat` meets the end of its input at once; with an inherited terminal or open pipe it would
  // wait and "done" would not come.
  auto run = runShell("cat; echo done");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->standardOutput, "done\n");
}

TEST(RunProcess, SplitsStandardOutputIntoLines) {
  struct Case {
    const char* script;
    std::vector<std::string> lines;
  };
  // The doubled backslashes leave the escapes for the shell's printf to turn into bytes. The
  // "tail" case shows that a carriage return ending the whole output is dropped even with no line
  // feed after it.
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'", {"one", "two"}},
      {"printf 'crlf\\r\\nmid\\rdle\\n'", {"crlf", "mid\rdle"}},  // only a CR before LF goes
      {"printf 'a\\n\\nb'", {"a", "", "b"}},                        // last line without LF
      {"printf 'tail\\r'", {"tail"}},
      {"true", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(collectLines(c.script), c.lines);
  }
}

TEST(RunProcess, CutsOverlongLinesOnce) {
  // The two sides of the limit: 65536 bytes is still a whole line, while 65546 bytes loses its
  // last ten and is flagged. "next" then shows that splitting resumes cleanly after the cut.
  const std::string limit = std::to_string(kMaxLineBytes);
  const std::string over = std::to_string(kMaxLineBytes + 10);
  std::vector<bool> overlong;
  auto lines = collectLines("head -c " + limit + " /dev/zero | tr '\\0' a; echo; head -c " +
                                over + " /dev/zero | tr '\\0' b; printf '\\nnext\\n'",
                            &overlong);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(kMaxLineBytes, 'a'));
  EXPECT_EQ(lines[1], std::string(kMaxLineBytes, 'b'));
  EXPECT_EQ(lines[2], "next");
  EXPECT_THAT(overlong, ::testing::ElementsAre(false, true, false));
}

TEST(RunProcess, DiscardRestStillDrainsTheChild) {
  int calls = 0;
  ProcessOptions options;
  options.onLine = [&](const OutputLine& line) {
    ++calls;
    // The zeros that follow hold no line feed, so they would form one overlong line; a second
    // call, even at the end of the output, would fail here and in the count below.
    EXPECT_EQ(line.text, "first");
    return LineAction::kDiscardRest;
  };
  // Four megabytes after the first line: far more than a pipe holds.
  auto run = runShell("echo first; head -c 4000000 /dev/zero; exit 7", options);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run->exitCode, 7);
}

TEST(RunProcess, LargeOutputOnBothPipesDoesNotStall) {
  // Each script fills one pipe completely before touching the other.
  const char* scripts[] = {
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; echo END >&2; head -c 3000000 /dev/zero",
      "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero | tr '\\0' e >&2; echo END >&2",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    auto run = runShell(script);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(run->standardOutput.size(), 3000000u);
    // Only the end of standard error is kept.
    ASSERT_EQ(run->standardError.size(), kMaxErrorBytes);
    // "END" and its line feed take four bytes, so the last five also include one "e" of the
    // filler: the tail joins up across separate reads.
    EXPECT_EQ(run->standardError.substr(kMaxErrorBytes - 5), "eEND\n");
  }
}

TEST(RunProcess, JoinedErrorGoesIntoStandardOutput) {
  ProcessOptions options;
  options.errorOutput = ErrorOutput::kJoined;
  auto run = runShell("echo out; echo err >&2", options);
  ASSERT_TRUE(run.ok());
  // The order is certain because both streams share one pipe and the shell writes them one after
  // the other.
  EXPECT_EQ(run->standardOutput, "out\nerr\n");
  EXPECT_EQ(run->standardError, "");
}

TEST(RunProcess, SeparateErrorIsKeptApart) {
  auto run = runShell("echo out; echo err >&2");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->standardOutput, "out\n");
  EXPECT_EQ(run->standardError, "err\n");
}

TEST(RunProcess, SignalEndIsNotAnExitCode) {
  // `$$` is the shell's own pid, so the process being waited for is the one that dies, and
  // exitCode keeps its initial -1.
  auto run = runShell("kill -9 $$");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitCode, -1);
  EXPECT_EQ(run->signal, 9);
  EXPECT_FALSE(run->succeeded());
}

// A child's priority, lowered before it starts or while it runs, is lower from then on (the
// child reads its own nice value back from /proc); one never lowered keeps the service's.
TEST(RunProcess, AChildsPriorityIsLoweredBeforeItStartsOrWhileItRuns) {
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc";
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  ASSERT_EQ(errno, 0);
  const int lowered = std::min(19, own + 10);
  testutil::TempFolder folder;
  const std::string go = folder.at("go");
  // The nice value is field 19 of /proc/PID/stat, the 17th after the program's name.
  const std::string script =
      "echo ready; while [ ! -e \"$1\" ]; do sleep 0.01; done; read -r line < /proc/$$/stat; "
      "set -- ${line##*) }; echo ${17}";
  struct Case {
    const char* name;
    bool lowerBefore, lowerWhileRunning;
    int expected;
  };
  for (const Case& c : {Case{"never", false, false, own}, Case{"before its start", true, false, lowered},
                        Case{"while it runs", false, true, lowered}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(go);
    ProcessOptions options;
    options.priority = std::make_shared<ChildPriority>();
    if (c.lowerBefore) options.priority->lower();
    std::vector<std::string> lines;
    options.onLine = [&](const OutputLine& line) {
      lines.emplace_back(line.text);
      if (line.text == "ready") {
        // From another thread, as a seek runner's does.
        if (c.lowerWhileRunning) std::thread([&] { options.priority->lower(); }).join();
        std::ofstream(go) << "";
      }
      return LineAction::kContinue;
    };
    auto run = runShell(script, options, {go});
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run->succeeded());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1], std::to_string(c.expected));
  }
  // Lowered after its child has ended: nothing is left to lower, and nothing fails.
  auto priority = std::make_shared<ChildPriority>();
  ProcessOptions options;
  options.priority = priority;
  ASSERT_TRUE(runShell("true", options).ok());
  priority->lower();
  EXPECT_TRUE(priority->lowered());
}

// A child that outlives its time limit is ended, with what it wrote so far kept; one that
// ends in time is untouched.
TEST(RunProcess, TimeLimitEndsAHungChild) {
  ProcessOptions options;
  options.timeLimit = std::chrono::milliseconds(300);
  // `exec` puts sleep in the shell's own process. The time limit kills a single pid, so a sleep
  // started as a separate child could live on after the test.
  auto hung = runShell("echo early; exec sleep 600", options);
  ASSERT_TRUE(hung.ok());
  EXPECT_TRUE(hung->timedOut);
  EXPECT_FALSE(hung->succeeded());
  EXPECT_EQ(hung->standardOutput, "early\n");

  // A generous limit costs no time here, since reading ends as soon as the child closes its pipes.
  options.timeLimit = std::chrono::milliseconds(60'000);
  auto quick = runShell("echo done", options);
  ASSERT_TRUE(quick.ok());
  EXPECT_FALSE(quick->timedOut);
  EXPECT_TRUE(quick->succeeded());
}

// Counted from the last output, the limit ends only a child that has gone silent: one that
// reports all along runs past it.
TEST(RunProcess, TimeLimitSinceOutputEndsOnlyASilentChild) {
  ProcessOptions options;
  options.timeLimit = std::chrono::milliseconds(1000);
  options.timeLimitSinceOutput = true;
  auto reporting = runShell("i=0; while [ $i -lt 20 ]; do echo $i; sleep 0.1; i=$((i+1)); done", options);
  ASSERT_TRUE(reporting.ok());
  EXPECT_FALSE(reporting->timedOut);
  EXPECT_TRUE(reporting->succeeded());

  auto silent = runShell("echo once; exec sleep 600", options);
  ASSERT_TRUE(silent.ok());
  EXPECT_TRUE(silent->timedOut);
  EXPECT_EQ(silent->standardOutput, "once\n");
}

TEST(RunProcess, ProgramThatCannotStartIsAnError) {
  testutil::TempFolder folder;
  const std::string notExecutable = folder.write("plain.txt", "echo hi\n");
  const std::string aFolder = folder.makeFolder("sub");
  struct Case {
    std::string program;
    ErrorKind kind;
  };
  // The empty name is refused before anything is forked; the other three get as far as a failed
  // exec, whose error number decides the kind.
  const Case cases[] = {
      {folder.at("missing"), ErrorKind::kNotFound},
      {notExecutable, ErrorKind::kPermission},
      {aFolder, ErrorKind::kPermission},
      {"", ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto run = runProcess(c.program, {"-version"});
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().kind, c.kind) << run.error().message;
  }
  // A program that starts and fails is not an error of the runner.
  auto failed = runShell("exit 1");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->exitCode, 1);
}

TEST(RunProcess, ChildInheritsOnlyTheStandardStreams) {
  // Descriptors opened without close-on-exec, as a careless library or an accepted socket
  // might be: the child must still not see them.
  const int file = ::open("/dev/null", O_RDONLY);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  // `ls` lists the shell's descriptors from outside, so its own open folder does not count.
  auto run = runShell("ls /proc/$$/fd; readlink /proc/$$/fd/0");
  ::close(file);
  ::close(socket);
  ASSERT_TRUE(run.ok());
  std::istringstream lines(run->standardOutput);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  // `ls` sorts its output, so a leaked descriptor would appear as an extra number before the
  // readlink line.
  EXPECT_THAT(seen, ::testing::ElementsAre("0", "1", "2", "/dev/null"));
}

TEST(RunProcess, ManyThreadsAtOnce) {
  // Each thread must get its own child's output, and none may hold another's pipe open.
  std::vector<std::thread> threads;
  // Each thread changes only its own element, so no lock is needed, and the vector is read only
  // after every join.
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int i = 0; i < 15; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        auto run = runShell("echo \"$1\"; echo \"$1\" >&2", {}, {tag});
        if (!run || run->standardOutput != tag + "\n" || run->standardError != tag + "\n") {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

// Between fork and exec the child may not allocate: another thread of the service can hold
// a lock of the allocator (or of a sanitizer's runtime) at the moment of the fork, and the
// child would wait for it for ever. Every operator new of this program counts itself, in
// memory shared with the children, when it runs in a child.
TEST(RunProcess, TheChildAllocatesNothingBeforeItsProgramRuns) {
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  auto* counter = new (shared) std::atomic<int>(0);
  childAllocations.store(counter);
  watchedParent.store(::getpid());
  auto ran = runProcess("/bin/true", {"an argument"});
  auto missing = runProcess("/nonexistent/program", {});
  ProcessOptions joined;
  joined.errorOutput = ErrorOutput::kJoined;
  auto ranJoined = runProcess("/bin/true", {}, joined);
  watchedParent.store(0);
  childAllocations.store(nullptr);
  EXPECT_TRUE(ran.ok() && ran->succeeded());
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(ranJoined.ok() && ranJoined->succeeded());
  EXPECT_EQ(counter->load(), 0);
  ::munmap(shared, sizeof(std::atomic<int>));
}

TEST(FindProgram, OnlyAbsoluteMatchesCount) {
  testutil::TempFolder folder;
  auto makeProgram = [&](const std::string& relative) {
    const std::string path = folder.write(relative, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string good = makeProgram("bin/tool");
  makeProgram("shadow/tool");
  folder.write("plain/tool", "not executable");
  folder.makeFolder("dir/tool");
  folder.makeFolder("empty");
  const std::string relativeShadow =
      std::filesystem::relative(folder.at("shadow"), std::filesystem::current_path()).string();
  // The relative-folder cases below mean nothing if this path came out absolute.
  ASSERT_NE(relativeShadow.front(), '/');

  struct Case {
    std::string searchPath;
    std::string expected;
  };
  // In the third case plain/tool lacks execute permission and dir/tool is a folder, so both are
  // passed over. A trailing slash gives "bin//tool", which is cleaned to the expected path. The
  // empty search path still looks once, in the working folder, which must hold no "tool".
  const Case cases[] = {
      {folder.at("bin"), good},
      {folder.at("empty") + ":" + folder.at("bin"), good},
      {folder.at("plain") + ":" + folder.at("dir") + ":" + folder.at("bin"), good},
      {folder.at("bin") + "/", good},
      {folder.at("empty"), ""},
      {"", ""},
      // The search would take the relative folder's copy first: that is not found.
      {relativeShadow + ":" + folder.at("bin"), ""},
      {folder.at("bin") + ":" + relativeShadow, good},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.searchPath);
    EXPECT_EQ(findProgramOnSearchPath("tool", c.searchPath), c.expected);
  }
  EXPECT_EQ(findProgramOnSearchPath(good, ""), good);
  // The file exists below that folder, but a name with a slash is never joined to the search path.
  EXPECT_EQ(findProgramOnSearchPath("bin/tool", folder.path()), "");
  EXPECT_EQ(findProgramOnSearchPath("", folder.at("bin")), "");
}

TEST(FindProgram, FindsTheShellOnTheRealPath) {
  const std::string shell = findProgramOnPath("sh");
  ASSERT_FALSE(shell.empty());
  EXPECT_EQ(shell.front(), '/');
  EXPECT_EQ(programFileName("ffmpeg"), "ffmpeg");
}

}  // namespace
}  // namespace platform

// This program's own operator new and delete, so the test above sees every allocation.
void* operator new(std::size_t size) { return platform::allocate(size); }
void* operator new[](std::size_t size) { return platform::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return platform::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
