#include "platform/priority.h"

#include <windows.h>

namespace platform {

void lowerThisThreadPriority() {
  // Background mode lowers the thread's disk and memory priority as well as its own.
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
  }
}

}  // namespace platform
