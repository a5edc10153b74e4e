#pragma once
// Job records by key, and one lock per media item. Endpoints create, replace and copy records
// while holding the state's mu; jobs change theirs only through updatePreparation().

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "videojobs/work_item.h"

namespace json {
class Writer;
}
namespace videojobs {
struct videoJobState;
}

namespace videojobs {

// Where a job record stands; replies write it as its word (statusWord()).
enum class jobStatus { kNotStarted, kPreparing, kReady, kError };

std::string_view statusWord(jobStatus status);

// A status read as the word a reply shows it as: `record.Status == "ready"`.
bool operator==(jobStatus status, std::string_view word);
// Prints the word, for test messages.
void PrintTo(jobStatus status, std::ostream* out);

inline constexpr jobStatus kStatusNotStarted = jobStatus::kNotStarted;
inline constexpr jobStatus kStatusPreparing = jobStatus::kPreparing;
inline constexpr jobStatus kStatusReady = jobStatus::kReady;
inline constexpr jobStatus kStatusError = jobStatus::kError;

// The status of one background job.
struct mediaPreparation {
  std::string ID;      // the trimmed id of the media item
  jobStatus Status = jobStatus::kNotStarted;
  double Progress = 0;  // percent, 0 to 100
  std::string Message;  // one sentence for the user; left out of the JSON when empty
  int VoiceSyncMs = 0;  // the offset the job works for
  std::string OutputPath;  // the file served once "ready"; never written to JSON
  std::string Reason;      // the compatibility explanation; never written to JSON
  std::string LiveUrl = {};  // the playlist of a live form, once it has a segment; else empty
};

// A new record for the registry, as the endpoints store them.
std::shared_ptr<mediaPreparation> makePreparation(std::string id, jobStatus status, double progress,
                                                  std::string_view message, int voiceSyncMs,
                                                  std::string outputPath, std::string reason = {});

// {"id":...,"status":...,"progress":...,"message":...,"voiceSyncMs":...,"liveUrl":...}:
// "progress" in the shortest form that reads back, "message" only when not empty,
// "voiceSyncMs" always, "liveUrl" only when not empty.
void writeJson(json::Writer& writer, const mediaPreparation& record);
// The same as compact JSON text.
std::string encodePreparation(const mediaPreparation& record);

// Applies `change` to the record stored under `key`; does nothing (and creates nothing) when
// there is none. Takes state.mu for writing while `change` runs, so `change` only assigns
// fields: no locks, no input or output. Must not be called with mu held.
void updatePreparation(videojobs::videoJobState& state, const std::string& key,
                       const std::function<void(mediaPreparation&)>& change);

// What a request decides about the record under its key, from the record stored there (null
// when there is none): the record to store (null keeps the stored one) and whether a job must
// start; or a refusal (409) that stores nothing.
struct registryDecision {
  std::shared_ptr<mediaPreparation> store;
  bool startJob = false;
  std::string refusal;

  static registryDecision keep() { return {}; }
  static registryDecision replaceWith(std::shared_ptr<mediaPreparation> record);
  static registryDecision startWith(std::shared_ptr<mediaPreparation> record);
  static registryDecision refuse(std::string message);
};

// What storeDecision() left: a copy of the record stored under the key and whether the caller
// must start its job; or the refusal, with nothing stored.
struct storedDecision {
  mediaPreparation record;
  bool startJob = false;
  std::string refusal;
};

// Looks at the record under `key`, lets `decide` choose, and stores its choice, all under
// state.mu held for writing, so two requests for one key start one job between them. A refusal
// leaves the registry as it was. `decide` only chooses: no locks, no input or output; the disk
// is read before, and the job started after, by the caller. Must not be called with mu held.
storedDecision storeDecision(videoJobState& state, const std::string& key,
                             const std::function<registryDecision(const mediaPreparation* stored)>& decide);

// The record stored under `key` when it reads "ready" at the moment of the call; nullptr
// otherwise. A request takes it before it reads the disk, so that its decision can tell that
// very record from one that became "ready" meanwhile: a record seen "ready" before the disk
// said the output is missing offers a file that is gone (deleted, pruned or replaced), and is
// decided over as if no record were stored. Takes state.mu for reading; must not be called
// with mu held.
std::shared_ptr<const mediaPreparation> readyRecordUnder(const videojobs::videoJobState& state,
                                                         const std::string& key);

// A copy of the record under `key`, taken under the read lock; nullopt when there is none.
// Must not be called with mu held.
std::optional<mediaPreparation> copyPreparation(const videojobs::videoJobState& state,
                                                const std::string& key);

// The lock of the media item `id`, created unlocked on first use and kept as long as the state.
// Takes mu for writing only to find or make it, and does not lock it: the job locks it and
// holds it from start to end. Lock order: the source lock first, then mu, so never lock the
// result while holding mu.
std::mutex& sourceLock(videojobs::videoJobState& state, const std::string& id);

}  // namespace videojobs
