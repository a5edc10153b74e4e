#pragma once
// The suggested Voice Sync offsets of audio tracks, by the state of the files they were measured
// from: kept in memory while the service runs, since the same bytes give the same answer.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "http/response.h"
#include "json/writer.h"
#include "videojobs/registry.h"

namespace videojobs {

// One suggestion's record: "preparing" while its job runs, then "ready" (found or not) or
// "error" with `message`; written as the same words as a job record's status.
struct syncSuggestion {
  jobStatus status = jobStatus::kPreparing;
  bool found = false;
  int voiceSyncMs = 0;      // the offset rounded to the Voice Sync step
  double measuredMs = 0;    // the offset as measured
  double confidence = 0;    // the share of the windows that agree
  int windows = 0;
  double rate = 1.0;        // a subtitle fit's: the ratio its cue times are scaled by
  std::string message;
};

// The reply for a suggestion: its status; once ready whether it was found, what `foundMembers`
// writes when it was and what `readyMembers` writes in any case; then its message, if any.
http::Response suggestionReply(const syncSuggestion& record, const std::function<void(json::Writer&)>& foundMembers,
                               const std::function<void(json::Writer&)>& readyMembers = {});

// Thread-safe. At most kMaxEntries suggestions are kept; beyond that the table starts again
// (finished ones are cheap to measure again; running ones keep their job and fill their entry
// again when done).
class syncSuggestionTable {
 public:
  static constexpr std::size_t kMaxEntries = 512;

  // The record under `key`, or nothing. When nothing is there and `startIfMissing`, stores a
  // "preparing" record and says so in `started`.
  std::optional<syncSuggestion> find(const std::string& key, bool startIfMissing, bool* started) {
    std::lock_guard lock(mu_);
    if (auto found = entries_.find(key); found != entries_.end()) return found->second;
    if (!startIfMissing) return std::nullopt;
    if (entries_.size() >= kMaxEntries) entries_.clear();
    if (started) *started = true;
    return entries_[key] = syncSuggestion{};
  }

  void store(const std::string& key, syncSuggestion record) {
    std::lock_guard lock(mu_);
    entries_[key] = std::move(record);
  }

 private:
  std::mutex mu_;
  std::map<std::string, syncSuggestion> entries_;
};

}  // namespace videojobs
