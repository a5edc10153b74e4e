/*
 * Finds the user's folders from the environment, with a fixed or system-provided fallback for some
 * of them. The cache and config folders share one helper, which falls back to a folder below
 * $HOME. Nothing is cached or created: each call reads the environment again, and the returned
 * folder need not exist.
 */
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::string xdgFolder(const char* variable, const char* fallbackBelowHome) {
  std::string value = environmentVariable(variable).value_or("");
  // A relative value is ignored like an unset one: "cache" leads to $HOME/.cache.
  if (!value.empty() && value.front() == '/') return value;
  std::string home = environmentVariable("HOME").value_or("");
  if (home.empty()) return {};
  return joinPath(home, fallbackBelowHome);
}

}  // namespace

std::string homeFolder() {
  std::string home = environmentVariable("HOME").value_or("");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // A user without an entry gives 0 with `found` still null, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string userCacheFolder() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }

std::string userConfigFolder() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

std::string temporaryFolder() {
  std::string value = environmentVariable("TMPDIR").value_or("");
  return value.empty() ? "/tmp" : value;
}

std::string executablePath() {
  std::vector<char> buffer(4096);
  // readlink adds no terminating null, so the text is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string systemDataFolder() { return "/usr/share"; }

std::vector<std::string> driveRoots() { return {"/"}; }

}  // namespace platform
