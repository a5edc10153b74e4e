#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

namespace platform {
namespace {

// Where the unified cgroup hierarchy is mounted on every current distribution.
constexpr const char* kCgroupMount = "/sys/fs/cgroup";

std::optional<std::string> fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The CPUs of the affinity mask; a mask larger than the default set of 1024 CPUs is read into
// a set that is large enough.
unsigned affinityCpus() {
  for (int size = CPU_SETSIZE; size <= 1 << 16; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const int got = ::sched_getaffinity(0, bytes, set);
    const int error = errno;
    const int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got == 0) return static_cast<unsigned>(std::max(count, 1));
    if (error != EINVAL) break;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// The least quota of the process's cgroup and of the cgroups above it, each of which bounds
// it too (a container's limit usually sits on a folder above the service's own).
std::optional<unsigned> cgroupQuotaCpus() {
  const auto listing = fileText("/proc/self/cgroup");
  if (!listing) return std::nullopt;
  std::string relative = cgroupV2PathIn(*listing).value_or("/");
  // A cgroup outside this namespace's view shows as "/.."; only the mount's own folder is known.
  if (relative.find("/..") != std::string::npos) relative = "/";
  std::optional<unsigned> least;
  for (;;) {
    const std::string folder = std::string(kCgroupMount) + (relative == "/" ? "" : relative);
    if (const auto text = fileText(folder + "/cpu.max")) {
      if (const auto cpus = cpusAllowedByCpuMax(*text)) least = least ? std::min(*least, *cpus) : *cpus;
    }
    if (relative == "/" || relative.empty()) break;
    const auto slash = relative.rfind('/');
    relative = slash == 0 ? "/" : relative.substr(0, slash);
  }
  return least;
}

}  // namespace

unsigned usableCpuCount() {
  unsigned cpus = affinityCpus();
  if (const auto quota = cgroupQuotaCpus()) cpus = std::min(cpus, *quota);
  return std::max(cpus, 1u);
}

void nameThisThread(std::string_view name) {
  // The kernel keeps 15 characters and a NUL; a longer name would be refused whole.
  const std::string kept(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace platform
