// Child processes on Windows: the program search with the executable extensions, and
// CreateProcessW with pipes for the output and the null device for the input.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/errors_windows.h"
#include "platform/files.h"
#include "platform/output_lines.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace platform {
namespace {

// An owned handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.release();
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = nullptr;
    return handle;
  }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

bool isExecutableFile(const std::string& path) {
  auto status = fileStatus(path);
  return status && !status->isFolder;
}

std::vector<std::string> executableExtensions() {
  std::string list = environmentVariable("PATHEXT").value_or("");
  if (trimSpace(list).empty()) list = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> extensions;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string extension(trimSpace(std::string_view(list).substr(start, end - start)));
    if (!extension.empty()) {
      if (extension.front() != '.') extension.insert(0, 1, '.');
      extensions.push_back(toLowerAscii(extension));
    }
    start = end + 1;
  }
  return extensions;
}

// The file the system would run for `path`: the name itself when it has an extension, then
// the name with each executable extension. Empty when there is none.
std::string executableFor(const std::string& path, const std::vector<std::string>& extensions) {
  const std::string name = baseName(path);
  if (name.find('.') != std::string::npos && isExecutableFile(path)) return path;
  for (const std::string& extension : extensions) {
    const std::string candidate = path + extension;
    if (isExecutableFile(candidate)) return candidate;
  }
  return {};
}

bool isAbsolutePath(std::string_view path) {
  const std::size_t volume = volumeNameLength(path);
  if (volume > 2) return true;
  return volume == 2 && path.size() > 2 && isPathSeparator(path[2]);
}

// One argument in the form the C runtime's parser reads back unchanged: quoted when it holds
// blanks or quotes or is empty, with the backslashes before a quote doubled.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Every child belongs to this job, which the system ends when the service's last handle to
// it closes: however the service ends, no FFmpeg run outlives the service that owns its
// temporary file.
HANDLE childJob() {
  static const HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return created;
  }();
  return job;
}

// Reads `pipe` to its end, handing each piece to `take`.
template <typename Take>
void readPipe(HANDLE pipe, Take&& take) {
  static thread_local char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) || n == 0) return;
    take(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string programFileName(std::string_view name) { return std::string(name) + ".exe"; }

std::string findProgramOnPath(std::string_view name) {
  return findProgramOnSearchPath(name, environmentVariable("PATH").value_or(""));
}

std::string findProgramOnSearchPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return {};
  const std::vector<std::string> extensions = executableExtensions();
  if (name.find_first_of("\\/:") != std::string_view::npos) {
    if (!isAbsolutePath(name)) return {};
    const std::string found = executableFor(std::string(name), extensions);
    return found.empty() ? found : cleanPath(found);
  }
  // The system looks in the working folder before PATH unless told not to. A program found
  // there, or through a relative PATH folder, must never be run: the search gives nothing.
  if (!environmentVariable("NoDefaultCurrentDirectoryInExePath") &&
      !executableFor(joinPath(".", name), extensions).empty()) {
    return {};
  }
  std::size_t start = 0;
  while (start <= searchPath.size()) {
    std::size_t end = searchPath.find(';', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string folder(trimSpace(searchPath.substr(start, end - start)));
    start = end + 1;
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') {
      folder = folder.substr(1, folder.size() - 2);
    }
    if (folder.empty()) continue;
    const std::string found = executableFor(joinPath(folder, name), extensions);
    if (found.empty()) continue;
    return isAbsolutePath(folder) ? cleanPath(found) : std::string();
  }
  return {};
}

void lowerChildPriority(std::intptr_t child) {
  // The class covers every thread of the process, those it starts later too.
  (void)::SetPriorityClass(reinterpret_cast<HANDLE>(child), BELOW_NORMAL_PRIORITY_CLASS);
}

Result<ProcessOutput> runProcess(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const ProcessOptions& options) {
  if (program.empty()) return makeError(ErrorKind::kNotFound, "no program given");

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE rawRead = nullptr;
  HANDLE rawWrite = nullptr;
  if (!::CreatePipe(&rawRead, &rawWrite, &inheritable, 0)) return lastWindowsError("pipe");
  Handle outRead(rawRead), outWrite(rawWrite);
  Handle errRead, errWrite;
  if (options.errorOutput == ErrorOutput::kSeparate) {
    if (!::CreatePipe(&rawRead, &rawWrite, &inheritable, 0)) return lastWindowsError("pipe");
    errRead = Handle(rawRead);
    errWrite = Handle(rawWrite);
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
  if (errRead.valid()) ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nullInput(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nullInput.valid()) return lastWindowsError("open NUL");

  // The child inherits these three handles and no other, whatever else is inheritable.
  HANDLE inherited[3] = {nullInput.get(), outWrite.get(),
                         errWrite.valid() ? errWrite.get() : outWrite.get()};
  const DWORD inheritedCount = errWrite.valid() ? 3 : 2;
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<unsigned char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  const bool listed =
      ::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
      ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  inheritedCount * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = listed ? sizeof startup : sizeof startup.StartupInfo;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = inherited[0];
  startup.StartupInfo.hStdOutput = inherited[1];
  startup.StartupInfo.hStdError = inherited[2];
  if (listed) startup.lpAttributeList = attributes;

  const std::wstring application = widen(program);
  std::wstring commandLine;
  appendQuoted(commandLine, application);
  for (const std::string& argument : arguments) {
    commandLine += L' ';
    appendQuoted(commandLine, widen(argument));
  }
  PROCESS_INFORMATION process{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  const BOOL started = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                                        TRUE, flags, nullptr, nullptr, &startup.StartupInfo,
                                        &process);
  const DWORD startError = ::GetLastError();
  if (listed) ::DeleteProcThreadAttributeList(attributes);
  if (!started) return windowsError(startError, "could not start " + program);
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  if (HANDLE job = childJob(); job != nullptr) ::AssignProcessToJobObject(job, processHandle.get());
  // Before it runs, so a child lowered already starts so; let go of before the handle closes.
  const ChildPriority::attachment attached =
      ChildPriority::attach(options.priority.get(), reinterpret_cast<std::intptr_t>(processHandle.get()));
  ::ResumeThread(threadHandle.get());

  // The child has its own copies now; keeping ours open would hide the end of its output.
  outWrite.reset();
  errWrite.reset();
  nullInput.reset();

  ProcessOutput output;
  // Ends a child that runs past the time limit (counted from its last output when the options
  // say so); its pipes then close and the reads below end.
  std::atomic<bool> timedOut{false};
  std::atomic<ULONGLONG> lastOutput{::GetTickCount64()};
  std::thread watchdog;
  if (options.timeLimit.count() > 0) {
    watchdog = std::thread([&timedOut, &lastOutput, handle = processHandle.get(), limit = options.timeLimit,
                            sinceOutput = options.timeLimitSinceOutput] {
      const auto limitMs = static_cast<ULONGLONG>(limit.count());
      const ULONGLONG start = ::GetTickCount64();
      for (;;) {
        const ULONGLONG from = sinceOutput ? lastOutput.load() : start;
        const ULONGLONG now = ::GetTickCount64();
        if (now - from >= limitMs) {
          timedOut = true;
          ::TerminateProcess(handle, 1);
          return;
        }
        const DWORD wait = static_cast<DWORD>(std::min<ULONGLONG>(limitMs - (now - from), 1000));
        if (::WaitForSingleObject(handle, wait) != WAIT_TIMEOUT) return;
      }
    });
  }
  std::thread errorReader;
  if (errRead.valid()) {
    errorReader = std::thread([&] {
      readPipe(errRead.get(), [&](const char* data, std::size_t size) {
        appendTail(output.standardError, data, size, kMaxErrorBytes);
      });
    });
  }
  LineSplitter splitter(options.onLine);
  readPipe(outRead.get(), [&](const char* data, std::size_t size) {
    lastOutput = ::GetTickCount64();
    if (options.onLine) {
      splitter.feed(data, size);
    } else {
      output.standardOutput.append(data, size);
    }
  });
  if (options.onLine) splitter.finish();
  if (errorReader.joinable()) errorReader.join();
  if (watchdog.joinable()) watchdog.join();
  output.timedOut = timedOut;
  outRead.reset();
  errRead.reset();

  if (::WaitForSingleObject(processHandle.get(), INFINITE) != WAIT_OBJECT_0) {
    return lastWindowsError("wait for " + program);
  }
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(processHandle.get(), &exitCode)) {
    return lastWindowsError("wait for " + program);
  }
  output.exitCode = static_cast<int>(exitCode);
  return output;
}

}  // namespace platform
