#pragma once
// The real service binary, started for one test with its own environment and folders.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testutil {

// A TCP port that was free a moment ago on 127.0.0.1.
int freePort();

struct ServiceOptions {
  // Variables for the child. The child starts from a clean environment holding PATH, HOME (a
  // fresh folder unless given), XDG_CONFIG_HOME and XDG_CACHE_HOME below HOME,
  // OVENNA_NO_BROWSER=1 and OVENNA_HELPER_ADDR=127.0.0.1:<free port>; entries here replace
  // those, and an entry with nullopt removes one. On Windows the user's folders are
  // USERPROFILE (HOME's value), LOCALAPPDATA and APPDATA below it, in place of the XDG ones,
  // and the variables Windows itself needs (SystemRoot and the like) are kept.
  std::map<std::string, std::optional<std::string>> env;
  std::string binary = OVENNA_BINARY;
  std::string workingFolder;  // the child's working folder when not empty
  bool waitUntilReady = true;  // wait for the "listening on" console line
  // When not 0, the child may run only on the first this many CPUs of those this process may
  // run on, as `taskset` would start it.
  unsigned cpus = 0;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();  // ends the child if it still runs
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // True once the console output contains `text`, false after the timeout.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status once the child has ended, nullopt after the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the child (SIGTERM, then SIGKILL; on Windows at once) and waits for it.
  void stop();

  std::string output() const;  // standard error (and output) so far
  const std::string& home() const { return home_; }
  const std::string& address() const { return address_; }  // the OVENNA_HELPER_ADDR given
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" and `path`.
  std::string url(const std::string& path) const;
  int pid() const { return pid_; }

 private:
  // Starts the child on a new free port (unless the options name an address).
  void launch(const ServiceOptions& options);

  int pid_ = -1;
  std::intptr_t processHandle_ = 0;  // Windows: the child's process handle
  int port_ = 0;
  std::string home_;
  std::string address_;
  std::optional<int> exitStatus_;
  mutable std::mutex mutex_;
  std::string output_;
  std::thread reader_;
};

}  // namespace testutil
