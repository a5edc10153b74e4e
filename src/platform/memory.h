#pragma once
// Process-wide settings of the memory allocator.

namespace platform {

// Caps the allocator's per-thread arenas at a small number. Where the C library gives each
// thread that contends for the heap an arena of its own (glibc: up to eight per core), memory
// freed by a short-lived thread, such as one of the scan's, stays reserved in that arena and
// resident. Call first thing in main, before any thread starts; does nothing where the C
// library has no such arenas.
void limitAllocatorArenas();

// Hands memory that has been freed back to the system where the allocator keeps it, so that a
// large structure just dropped does not stay resident until something else fills its place.
// Takes a while on a large heap: call it after dropping one, never under a lock others wait on.
void releaseFreedMemory();

}  // namespace platform
