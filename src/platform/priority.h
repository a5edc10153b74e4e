#pragma once
// Background work that must not slow what a user waits for.

namespace platform {

// Makes the calling thread's work yield to the rest of the system: the lowest scheduling
// priority, and idle disk priority where the system has one. Failures are ignored; the work
// then runs at the priority it had.
void lowerThisThreadPriority();

}  // namespace platform
