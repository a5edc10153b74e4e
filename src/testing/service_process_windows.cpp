// The service program as a Windows child process: CreateProcessW with an environment block of
// its own and one pipe for its standard output and error.
#include <winsock2.h>
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "platform/errors_windows.h"
#include "platform/env.h"
#include "platform/folders.h"
#include "platform/paths.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace testutil {
namespace {

using platform::widen;

// Variables that Windows programs need to run at all (Winsock reads SystemRoot) or that the
// system's own search uses, kept from the test's environment.
constexpr const char* kKeptVariables[] = {"SystemRoot", "SystemDrive", "windir", "TEMP", "TMP",
                                          "PATHEXT", "ComSpec", "COMPUTERNAME", "USERNAME"};

// The header keeps the handle as an integer, which spares its users windows.h; this turns it back.
HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

int freePort() {
  // Winsock has to be started before the first socket call. Repeated starts in one process are
  // counted, so each call may do it again.
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 leaves the choice to the system; getsockname reads it back before the socket is closed.
  address.sin_port = 0;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::closesocket(socket);
  return port;
}

// Builds the environment in layers, later ones replacing earlier ones: kept variables, PATH, the
// per-user folders and service settings, then the test's own entries. The child is started once,
// with no second try on another port.
ServiceProcess::ServiceProcess(ServiceOptions options) {
  std::map<std::string, std::string> env;
  for (const char* name : kKeptVariables) {
    // A variable the test program lacks is left out rather than passed on empty.
    if (auto value = platform::environmentVariable(name)) env[name] = *value;
  }
  if (auto path = platform::environmentVariable("PATH")) env["PATH"] = *path;
  auto homeOverride = options.env.find("HOME");
  if (homeOverride != options.env.end() && homeOverride->second) {
    home_ = *homeOverride->second;
  } else {
    home_ = makeFreshFolder("ovenna-home-");
  }
  port_ = freePort();
  env["USERPROFILE"] = home_;
  env["LOCALAPPDATA"] = home_ + "\\AppData\\Local";
  env["APPDATA"] = home_ + "\\AppData\\Roaming";
  env["OVENNA_NO_BROWSER"] = "1";
  env["OVENNA_HELPER_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  // The map compares names by exact case, although Windows does not: an entry replaces a default
  // only when it is spelt the same, as in "PATH".
  for (const auto& [name, value] : options.env) {
    if (name == "HOME") continue;  // USERPROFILE already holds it
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  address_ = env.count("OVENNA_HELPER_ADDR") ? env["OVENNA_HELPER_ADDR"] : "";

  // CreateProcessW wants each NAME=value ended by a null and one more null after the last: A=1,
  // null, B=2, null, null.
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += widen(name + "=" + value);
    block += L'\0';
  }
  block += L'\0';

  // TRUE makes both pipe ends inheritable; the read end is then taken back, so the child receives
  // only the write end.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) throw std::runtime_error("pipe failed");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Output and errors share one pipe, so output_ holds both in the order they were written to it.
  // The child gets no usable standard input.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = INVALID_HANDLE_VALUE;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  // The service is built beside the test programs; a bare name is looked for there.
  std::string binaryPath = options.binary;
  if (binaryPath.find_first_of("\\/") == std::string::npos) {
    binaryPath = platform::joinPath(platform::folderName(platform::executablePath()), binaryPath);
  }
  const std::wstring binary = widen(binaryPath);
  // The quotes keep a path with spaces in one piece. CreateProcessW may write into this buffer, so
  // it must be a modifiable string and not binary itself.
  std::wstring commandLine = L"\"" + binary + L"\"";
  const std::wstring workingFolder = widen(options.workingFolder);
  PROCESS_INFORMATION process{};
  // A child limited to some CPUs starts suspended, so that it runs no instruction elsewhere.
  const DWORD suspended = options.cpus > 0 ? CREATE_SUSPENDED : 0;
  // CREATE_UNICODE_ENVIRONMENT goes with the wide block; without it the block would be read as
  // ANSI text. Handle inheritance has to be on for the pipe to reach the child.
  const BOOL started = ::CreateProcessW(
      binary.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | suspended, block.data(),
      workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &process);
  ::CloseHandle(writeEnd);
  // The write end is closed by now, started or not: as long as this process held it, ReadFile
  // would never see the pipe end.
  if (!started) {
    ::CloseHandle(readEnd);
    throw std::runtime_error("could not start " + options.binary);
  }
  if (options.cpus > 0) {
    DWORD_PTR ours = 0;
    DWORD_PTR system = 0;
    DWORD_PTR mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &ours, &system)) {
      unsigned kept = 0;
      // Takes the lowest allowed CPUs first: with ours = 1101 in binary and cpus = 2, bits 0 and 2
      // are kept and mask is 0101.
      for (unsigned bit = 0; bit < sizeof(DWORD_PTR) * 8 && kept < options.cpus; ++bit) {
        const DWORD_PTR cpu = DWORD_PTR{1} << bit;
        if (ours & cpu) {
          mask |= cpu;
          ++kept;
        }
      }
    }
    // The mask stays 0 when this process's own could not be read. The child is still suspended
    // here, so it is ended before running any of its code.
    if (mask == 0 || !::SetProcessAffinityMask(process.hProcess, mask)) {
      ::TerminateProcess(process.hProcess, 125);
      ::CloseHandle(process.hThread);
      ::CloseHandle(process.hProcess);
      ::CloseHandle(readEnd);
      throw std::runtime_error("could not limit the CPUs of " + options.binary);
    }
    ::ResumeThread(process.hThread);
  }
  ::CloseHandle(process.hThread);
  pid_ = static_cast<int>(process.dwProcessId);
  // The handle stays open until the destructor: it keeps the exit code readable after the child
  // has ended.
  processHandle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  reader_ = std::thread([this, readEnd] {
    char buffer[4096];
    for (;;) {
      DWORD n = 0;
      // ReadFile fails once the last write end is closed, which is how the thread normally
      // finishes.
      if (!::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buffer, n);
    }
    ::CloseHandle(readEnd);
  });
  if (options.waitUntilReady && !waitForOutput("listening on http://")) {
    throw std::runtime_error("the service did not start: " + output());
  }
}

ServiceProcess::~ServiceProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
  // Closed last, because stop() still waits on it.
  if (processHandle_ != 0) ::CloseHandle(handleOf(processHandle_));
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (output_.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Seeing the child end does not end the wait: the reader may still be adding its last output,
    // so the search goes on, at a slower pace, until the deadline.
    if (!exitStatus_ && ::WaitForSingleObject(handleOf(processHandle_), 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(handleOf(processHandle_), &code);
      exitStatus_ = static_cast<int>(code);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(exitStatus_ ? 50 : 10));
  }
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (!exitStatus_) {
    // 20 s becomes 20000. The timeout must not be negative, as the unsigned type would turn it
    // into a huge or endless wait.
    const auto millis = static_cast<DWORD>(timeout.count());
    // exitStatus_ stays empty after a timeout, so the caller may simply wait again.
    if (::WaitForSingleObject(handleOf(processHandle_), millis) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(handleOf(processHandle_), &code);
    exitStatus_ = static_cast<int>(code);
  }
  // Lets the reader take in the remaining output before the status is handed over.
  if (reader_.joinable()) reader_.join();
  return exitStatus_;
}

void ServiceProcess::stop() {
  if (processHandle_ == 0 || exitStatus_) return;
  ::TerminateProcess(handleOf(processHandle_), 1);
  // TerminateProcess returns before the child is gone, hence the wait. It also records the exit
  // status, normally the 1 given above.
  waitForExit(std::chrono::seconds(10));
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ServiceProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testutil
