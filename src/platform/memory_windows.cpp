#include "platform/memory.h"

namespace platform {

// The Windows heap has no per-thread arenas to cap.
void limitAllocatorArenas() {}

// The Windows heap gives back what it can on its own.
void releaseFreedMemory() {}

}  // namespace platform
