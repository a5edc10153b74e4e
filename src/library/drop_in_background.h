#pragma once
// Freeing large structures off the path of a reply.

#include <system_error>
#include <thread>
#include <utility>

#include "platform/memory.h"

namespace library {

// Frees `value` on a thread of its own and then gives freed memory back to the system: for a
// replaced track list or a closed watch of a large tree, whose freeing would otherwise hold up
// the reply of a root change. It is done within moments, long before a next change has scanned
// a library of that size, so they do not pile up. Inline when no thread can be started.
template <typename T>
void dropInBackground(T value) {
  auto drop = [held = std::move(value)]() mutable {
    {
      T dropped = std::move(held);
    }
    platform::releaseFreedMemory();
  };
  try {
    std::thread(std::move(drop)).detach();
  } catch (const std::system_error&) {
    drop();
  }
}

}  // namespace library
