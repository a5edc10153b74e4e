/*
 * Runs the service as a child through fork and execve, gathers what it prints through a pipe and
 * lets a test wait for a text or for the end. A reader thread appends the pipe's bytes to output_
 * under mutex_, while the waiting methods poll that text and the child's state. waitpid reports an
 * ended child only once, so whichever method gets the status keeps it in exitStatus_ for the
 * others. mutex_ does not cover exitStatus_, so waiting and stopping belong to one thread.
 */
#include "testing/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace testutil {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused port; getsockname then tells which one it was.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

ServiceProcess::ServiceProcess(ServiceOptions options) {
  auto homeOverride = options.env.find("HOME");
  if (homeOverride != options.env.end() && homeOverride->second) {
    home_ = *homeOverride->second;
  } else {
    // mkdtemp overwrites the X's in place, so pattern holds the created folder's real name
    // afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "ovenna-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    home_ = pattern;
  }
  // The port was free a moment ago; another program may take it before the service binds it.
  // When the port is ours to choose, that gets one more try on a new one.
  const bool portChosenHere = options.env.find("OVENNA_HELPER_ADDR") == options.env.end();
  for (int attempt = 1;; ++attempt) {
    launch(options);
    // Also returns false soon after the child ends, so a failed start need not cost the whole
    // timeout.
    if (!options.waitUntilReady || waitForOutput("listening on http://")) return;
    const bool portTaken = output().find("could not start on") != std::string::npos;
    if (!portChosenHere || !portTaken || attempt == 2) {
      throw std::runtime_error("the service did not start: " + output());
    }
    // The order matters: the reader finishes only after the child has let go of the pipe, and it
    // must be joined before launch() assigns a new thread. A leftover exitStatus_ would make the
    // second child look ended, and leftover output would be searched as if it were its own.
    stop();
    if (reader_.joinable()) reader_.join();
    exitStatus_.reset();
    std::lock_guard lock(mutex_);
    output_.clear();
  }
}

void ServiceProcess::launch(const ServiceOptions& options) {
  std::map<std::string, std::string> env;
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  port_ = freePort();
  env["HOME"] = home_;
  env["XDG_CONFIG_HOME"] = home_ + "/.config";
  env["XDG_CACHE_HOME"] = home_ + "/.cache";
  env["OVENNA_NO_BROWSER"] = "1";
  env["OVENNA_HELPER_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  // Under AddressSanitizer, a child forked while another thread stores an allocation's stack
  // can spin for ever on the sanitizer's lock before it runs FFmpeg (Asio allocates between fork
  // and exec). Without allocation stacks nothing takes that lock; other builds ignore this.
  env["ASAN_OPTIONS"] = "malloc_context_size=0";
  // Applied after the defaults, so the test's entries win and nullopt can remove a default too.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  address_ = env.count("OVENNA_HELPER_ADDR") ? env["OVENNA_HELPER_ADDR"] : "";

  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // These point into envText's strings, so envText must be complete first: growing it later could
  // move them.
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string binary = options.binary;
  char* argv[] = {binary.data(), nullptr};

  // The child's CPUs are worked out here, so that between fork and exec it only makes calls.
  cpu_set_t childCpus;
  CPU_ZERO(&childCpus);
  if (options.cpus > 0) {
    cpu_set_t ours;
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0) throw std::runtime_error("sched_getaffinity failed");
    unsigned kept = 0;
    // With cpus = 2 and CPUs 1, 3 and 5 allowed, the child gets 1 and 3. If fewer are allowed than
    // asked for, it gets all of those.
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < options.cpus; ++cpu) {
      if (CPU_ISSET(cpu, &ours)) {
        CPU_SET(cpu, &childCpus);
        ++kept;
      }
    }
  }

  int pipeFds[2];
  // O_CLOEXEC drops both original ends at exec; the copies dup2 makes as 1 and 2 lack the flag and
  // stay open in the service.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    // The statuses 125, 126 and 127 tell a failed CPU limit, working folder and exec apart. _exit
    // leaves out the test program's own exit handlers, which the forked copy must not run.
    if (options.cpus > 0 && ::sched_setaffinity(0, sizeof childCpus, &childCpus) != 0) ::_exit(125);
    if (!options.workingFolder.empty() && ::chdir(options.workingFolder.c_str()) != 0) ::_exit(126);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed by now; while it was open, read could not report the end of
  // the output.
  const int readFd = pipeFds[0];
  reader_ = std::thread([this, readFd] {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(readFd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(readFd);
  });
}

ServiceProcess::~ServiceProcess() {
  // Stopping comes first, since the reader waits for the pipe to close; destroying a thread still
  // joinable would end the test program.
  stop();
  if (reader_.joinable()) reader_.join();
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (output_.find(text) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!exitStatus_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Exit status 3 stays 3; a child killed by SIGKILL (9) gives 128 + 9 = 137.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    if (exitStatus_) {
      // Ended: once its last output is read, nothing more can come.
      if (reader_.joinable()) reader_.join();
      // Searched once more, because the last bytes may have arrived after the search above.
      std::lock_guard lock(mutex_);
      return output_.find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> ServiceProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exitStatus_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Tested after waitpid, so even a zero timeout notices a child that has already ended.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joining here means output() is complete once a status has been returned.
  if (reader_.joinable()) reader_.join();
  return exitStatus_;
}

void ServiceProcess::stop() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (pid_ <= 0 || exitStatus_) return;
  ::kill(pid_, SIGTERM);
  if (!waitForExit(std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    waitForExit(std::chrono::seconds(5));
  }
}

std::string ServiceProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ServiceProcess::url(const std::string& path) const {
  // Uses the port launch() picked, whatever address the options gave.
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace testutil
