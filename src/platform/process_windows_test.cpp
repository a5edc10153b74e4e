/*
 * Starts real child processes through runProcess and checks what reaches them and what comes back,
 * then checks the program search against folders built for each test. The children are fake tools
 * installed into a temporary folder, each with a short script of steps such as "out", "err",
 * "sleep" and "exit". Tests that pass no line callback read the raw collected output, while
 * linesOf goes through the callback. The search tests also depend on the working folder, which
 * belongs to the whole process.
 */
#include "platform/process.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/paths.h"
#include "platform/text.h"
#include "testing/fake_tool.h"
#include "testing/temp_folder.h"

namespace platform {
namespace {

// With onLine set, runProcess hands over lines and leaves standardOutput empty, so this list is
// the only record of the output. A run that fails to start is reported here and gives an empty
// list.
std::vector<std::string> linesOf(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> lines;
  ProcessOptions options;
  options.onLine = [&](const OutputLine& line) {
    lines.emplace_back(line.text);
    return LineAction::kContinue;
  };
  auto run = runProcess(program, arguments, options);
  EXPECT_TRUE(run) << (run ? "" : run.error().message);
  return lines;
}

TEST(WindowsRunProcess, ArgumentsArriveExactly) {
  testutil::TempFolder folder;
  // The blank in the tool's own name means the first item of the command line needs quoting too;
  // unquoted, the child would count "args.exe" as an argument.
  const std::string tool = testutil::installFakeTool(folder, "echo args.exe", "args\n");
  // The two backslashes before a quote go out as five, 2 × 2 + 1, and then the quote. The trailing
  // backslash stays single, because an argument without blanks or quotes is not quoted. The empty
  // one must go out as a pair of quotes or it would vanish.
  const std::vector<std::string> arguments = {
      "plain",   "with space", "",          "quote\"inside", "trailing\\",
      "a\\\\\"b", "tab\there",  "-version", "Mus\xc3\xafk \xe2\x98\x83"};  // non-ASCII
  std::vector<std::string> expected = arguments;
  // The closing count, here 9, shows that no argument was lost, split or added.
  expected.push_back("count=" + std::to_string(arguments.size()));
  EXPECT_EQ(linesOf(tool, arguments), expected);
}

TEST(WindowsRunProcess, OutputStatusAndErrors) {
  testutil::TempFolder folder;
  struct Case {
    const char* name;
    const char* script;
    ErrorOutput errorOutput;
    int exitCode;
    const char* standardOutput;
    const char* standardError;
  };
  // Without a line callback the bytes are kept as the child wrote them, hence the "\r\n". In the
  // joined case both of the child's outputs are one pipe, so error text lands in standardOutput
  // and standardError stays empty.
  const Case cases[] = {
      {"status", "out done\nexit 3\n", ErrorOutput::kSeparate, 3, "done\r\n", ""},
      {"separate", "out to out\nerr to err\n", ErrorOutput::kSeparate, 0, "to out\r\n", "to err\r\n"},
      {"joined", "err to err\n", ErrorOutput::kJoined, 0, "to err\r\n", ""},
      {"silent", "", ErrorOutput::kSeparate, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tool = testutil::installFakeTool(folder, std::string(c.name) + ".exe", c.script);
    ProcessOptions options;
    options.errorOutput = c.errorOutput;
    auto run = runProcess(tool, {}, options);
    // A non-zero exit status is still a successful Result: the "status" case arrives here with
    // exitCode 3.
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exitCode, c.exitCode);
    EXPECT_EQ(run->standardOutput, c.standardOutput);
    EXPECT_EQ(run->standardError, c.standardError);
  }
}

TEST(WindowsRunProcess, LinesDropTheCarriageReturnAndFullPipesDoNotStall) {
  testutil::TempFolder folder;
  const std::string lines = testutil::installFakeTool(folder, "lines.exe", "out one\nout two\n");
  EXPECT_EQ(linesOf(lines, {}), (std::vector<std::string>{"one", "two"}));
  // Each pipe gets far more than it holds; the tail of standard error is kept.
  const std::string bulk =
      testutil::installFakeTool(folder, "bulk.exe", "fillerr 3000000\nfill 3000000\nerr end\n");
  // The child fills standard error before it writes any standard output. Reading one pipe to its
  // end before the other would leave both sides waiting, which is why runProcess reads errors on a
  // second thread.
  auto run = runProcess(bulk, {});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->standardOutput.size(), 3000000u);
  EXPECT_EQ(run->standardError.size(), kMaxErrorBytes);
  // Either ending will do, whether or not the filler closes with a line break; what matters is
  // that the last text written survives the cut.
  EXPECT_TRUE(run->standardError.ends_with("xx\r\nend\r\n") || run->standardError.ends_with("xxend\r\n"));
}

// Overlapping runs each have their own inheritable pipe ends. A child that also got another run's
// write end would keep that run's reader waiting, so each child is limited to its own list of
// handles.
TEST(WindowsRunProcess, ManyThreadsAtOnce) {
  testutil::TempFolder folder;
  const std::string tool = testutil::installFakeTool(folder, "hello.exe", "out hello\n");
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Each thread writes only its own element of a vector that is not resized, so no lock is
    // needed. A failed run leaves its element empty and fails the comparison after the join.
    threads.emplace_back([&, i] {
      auto run = runProcess(tool, {});
      if (run) outputs[i] = run->standardOutput;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& output : outputs) EXPECT_EQ(output, "hello\r\n");
}

// Counted from the last output, the limit ends only a child that has gone silent: one that
// reports all along runs past it.
TEST(WindowsRunProcess, TimeLimitSinceOutputEndsOnlyASilentChild) {
  testutil::TempFolder folder;
  std::string steps;
  for (int i = 0; i < 6; ++i) steps += "out " + std::to_string(i) + "\nsleep 300\n";
  const std::string reporting = testutil::installFakeTool(folder, "reporting.exe", steps);
  const std::string silent = testutil::installFakeTool(folder, "silent.exe", "out once\nsleep 60000\n");
  ProcessOptions options;
  options.timeLimit = std::chrono::milliseconds(1000);
  options.timeLimitSinceOutput = true;
  auto ran = runProcess(reporting, {}, options);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->timedOut);
  EXPECT_TRUE(ran->succeeded());
  auto ended = runProcess(silent, {}, options);
  // Running out of time is no Error: the flag reports it, and what was read before the end is
  // kept.
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_TRUE(ended->timedOut);
  EXPECT_EQ(ended->standardOutput, "once\r\n");
}

TEST(WindowsRunProcess, ProgramThatCannotStartIsAnError) {
  testutil::TempFolder folder;
  auto missing = runProcess(folder.at("missing.exe"), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
  folder.write("not a program.exe", "text");
  EXPECT_FALSE(runProcess(folder.at("not a program.exe"), {}));
  EXPECT_FALSE(runProcess("", {}));
}

// The program search: PATH's folders in order, the executable extensions, and nothing that the
// working folder or a relative PATH folder would supply.
class WindowsProgramSearch : public ::testing::Test {
 protected:
  WindowsProgramSearch() {
    first_ = folder_.makeFolder("first");
    second_ = folder_.makeFolder("second");
  }
  // Windows does not remove a folder that is a process's working folder. This body runs before the
  // members are destroyed, so the process has left folder_ by then.
  ~WindowsProgramSearch() override { ::SetCurrentDirectoryA("C:\\"); }
  std::string install(const std::string& relative) {
    return testutil::installFakeTool(folder_, relative, "");
  }
  // The second folder is quoted so that the search must also strip quotes from a PATH entry.
  std::string searchPath() const { return first_ + ";\"" + second_ + "\""; }

  testutil::TempFolder folder_;
  std::string first_;
  std::string second_;
};

TEST_F(WindowsProgramSearch, ExtensionsAndOrder) {
  EXPECT_EQ(programFileName("ffmpeg"), "ffmpeg.exe");
  EXPECT_EQ(findProgramOnSearchPath("ffmpeg", searchPath()), "");
  // A file without an executable extension is no program.
  folder_.write("first/ffmpeg", "not a program");
  EXPECT_EQ(findProgramOnSearchPath("ffmpeg", searchPath()), "");
  const std::string inSecond = install("second/ffmpeg.exe");
  EXPECT_EQ(findProgramOnSearchPath("ffmpeg", searchPath()), cleanPath(inSecond));
  EXPECT_EQ(findProgramOnSearchPath("ffmpeg.exe", searchPath()), cleanPath(inSecond));
  // The result is built from the name as given, so its case can differ from the installed path;
  // only being found is checked.
  EXPECT_EQ(findProgramOnSearchPath("FFMPEG.EXE", searchPath()).empty(), false);
  const std::string inFirst = install("first/ffmpeg.exe");
  EXPECT_EQ(findProgramOnSearchPath("ffmpeg", searchPath()), cleanPath(inFirst));
  // An absolute path is taken as it is; a relative one never.
  EXPECT_EQ(findProgramOnSearchPath(inSecond, ""), cleanPath(inSecond));
  EXPECT_EQ(findProgramOnSearchPath("second\\ffmpeg.exe", ""), "");
}

TEST_F(WindowsProgramSearch, WorkingFolderAndRelativeFoldersCountAsNotFound) {
  install("second/ffprobe.exe");
  ASSERT_TRUE(::SetCurrentDirectoryA(folder_.path().c_str()));
  // The program is there, but it was reached through a relative folder, so the search ends with
  // nothing.
  EXPECT_EQ(findProgramOnSearchPath("ffprobe", "second"), "");
  ASSERT_TRUE(::SetCurrentDirectoryA(second_.c_str()));
  // The system would take it from the working folder before PATH.
  EXPECT_EQ(findProgramOnSearchPath("ffprobe", searchPath()), "");
  // This folder holds no ffprobe, so the search goes on to PATH and finds the one in second_.
  ASSERT_TRUE(::SetCurrentDirectoryA(first_.c_str()));
  EXPECT_NE(findProgramOnSearchPath("ffprobe", searchPath()), "");
}

TEST(WindowsProgramSearchOnPath, FindsTheSystemsOwnPrograms) {
  const std::string rundll = findProgramOnPath("rundll32");
  ASSERT_FALSE(rundll.empty());
  EXPECT_TRUE(equalsIgnoreCase(baseName(rundll), "rundll32.exe")) << rundll;
}

}  // namespace
}  // namespace platform
