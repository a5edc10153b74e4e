/*
 * One mutex orders lower() against attach() and detaching, so whichever of the first two comes
 * second lowers the child.
 */
#include "platform/process.h"

namespace platform {

void ChildPriority::lower() {
  std::lock_guard lock(mu_);
  if (lowered_) return;
  lowered_ = true;
  if (running_) lowerChildPriority(child_);
}

bool ChildPriority::lowered() const {
  std::lock_guard lock(mu_);
  return lowered_;
}

ChildPriority::attachment ChildPriority::attach(ChildPriority* priority, std::intptr_t child) {
  // Without a priority object the attachment stays empty and its destructor does nothing.
  if (priority == nullptr) return {};
  std::lock_guard lock(priority->mu_);
  priority->child_ = child;
  priority->running_ = true;
  if (priority->lowered_) lowerChildPriority(child);
  return attachment(priority);
}

ChildPriority::attachment::~attachment() {
  if (owner_ == nullptr) return;
  // Waits out a lower() in progress, so the child isn't reaped while its pid is in use.
  std::lock_guard lock(owner_->mu_);
  owner_->running_ = false;
  owner_->child_ = 0;
}

}  // namespace platform
