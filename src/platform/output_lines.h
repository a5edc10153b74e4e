#pragma once
// The reading of a child's output, shared by the process runners of every system.

#include <cstring>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace platform {

// Splits standard output into lines and hands them to the caller's callback.
class LineSplitter {
 public:
  explicit LineSplitter(const LineCallback& onLine) : onLine_(onLine) {}

  void feed(const char* data, std::size_t size) {
    while (size > 0 && !discarding_) {
      const void* found = std::memchr(data, '\n', size);
      const std::size_t take =
          found ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : size;
      if (!skippingOverlong_) {
        const std::size_t room = kMaxLineBytes + 1 - line_.size();
        line_.append(data, take < room ? take : room);
        // One byte more than the limit tells an overlong line from one that just fits.
        if (line_.size() > kMaxLineBytes) {
          line_.resize(kMaxLineBytes);
          deliver(true);
          skippingOverlong_ = true;
        }
      }
      if (!found) return;
      if (!skippingOverlong_) deliver(false);
      skippingOverlong_ = false;
      line_.clear();
      data += take + 1;
      size -= take + 1;
    }
  }

  void finish() {
    if (!discarding_ && !skippingOverlong_ && !line_.empty()) deliver(false);
    line_.clear();
  }

 private:
  void deliver(bool overlong) {
    std::string_view text = line_;
    if (!overlong && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (onLine_(OutputLine{text, overlong}) == LineAction::kDiscardRest) discarding_ = true;
  }

  const LineCallback& onLine_;
  std::string line_;
  bool skippingOverlong_ = false;
  bool discarding_ = false;
};

// Keeps the last `limit` bytes written to it.
inline void appendTail(std::string& tail, const char* data, std::size_t size, std::size_t limit) {
  if (size >= limit) {
    tail.assign(data + size - limit, limit);
    return;
  }
  tail.append(data, size);
  if (tail.size() > limit) tail.erase(0, tail.size() - limit);
}

}  // namespace platform
