#pragma once
// The CPUs this process may run on, and names for its threads.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// How many CPUs this process may keep busy at once, at least 1. That is the CPUs of its
// affinity mask (taskset, a container's cpuset; on Windows the processor groups it may run
// in), and on Linux no more than the CPU quota of its cgroup allows: the least "cpu.max" of
// its cgroup v2 folder and of every folder above it, rounded up. The online CPUs of the
// computer can be many more. Reads the system each call: for start-up, not a hot path.
unsigned usableCpuCount();

// The CPUs a cgroup v2 "cpu.max" text allows: quota over period, rounded up ("150000 100000"
// gives 2, "50000 100000" gives 1). nullopt for "max" (no quota) and for text that is not a
// quota and a period.
std::optional<unsigned> cpusAllowedByCpuMax(std::string_view text);

// The path of the process's cgroup v2 folder, relative to the cgroup mount, from the text of
// /proc/self/cgroup (its "0::/path" line); nullopt when there is no such line.
std::optional<std::string> cgroupV2PathIn(std::string_view procSelfCgroup);

// Names the calling thread as top, debuggers and /proc/PID/task/*/comm show it. Linux keeps
// the first 15 characters. Does nothing where the system has no thread names.
void nameThisThread(std::string_view name);

}  // namespace platform
