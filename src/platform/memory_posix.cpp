#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {
namespace {

// Two arenas: the main one and one for the threads that allocate at the same time. The scan's
// threads and the I/O threads then reuse memory freed by each other instead of keeping a
// reserve each. Sixteen were measured against two: a 100,000-file scan peaked 10 MiB higher on
// two CPUs, and five root changes left 15-20 MiB more resident on four, while the I/O threads
// of four loops serving 64 connections waited for an arena at fewer than one reply in 40 with
// two, and answered no more requests with sixteen.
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
