#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {
namespace {

// Two arenas: the main one and one for the threads that allocate at the same time. The scan's
// threads and the I/O threads then reuse memory freed by each other instead of keeping a
// reserve each.
constexpr int kMaxArenas = 2;

}  // namespace

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  (void)::mallopt(M_ARENA_MAX, kMaxArenas);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace platform
