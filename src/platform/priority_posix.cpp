#include "platform/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

void lowerThisThreadPriority() {
#ifdef __linux__
  // On Linux the nice value belongs to the thread, and the idle disk class follows from it
  // unless a class was set.
  const auto thread = static_cast<id_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, thread, 19);
  constexpr int kWhoThread = 1, kClassIdle = 3, kClassShift = 13;
  (void)syscall(SYS_ioprio_set, kWhoThread, static_cast<int>(thread), kClassIdle << kClassShift);
#endif
}

}  // namespace platform
