/*
 * Keeps the job records of the shared state and writes them as JSON. A request settles what is
 * stored through storeDecision(), the running job then changes that record through
 * updatePreparation(), and readers look it up under the shared lock. The functions that touch the
 * maps take mu themselves.
 */
#include "videojobs/registry.h"

#include <ostream>
#include <shared_mutex>

#include "json/writer.h"
#include "videojobs/video_job_state.h"

namespace videojobs {

std::string_view statusWord(jobStatus status) {
  switch (status) {
    case jobStatus::kNotStarted: return "not-started";
    case jobStatus::kPreparing: return "preparing";
    case jobStatus::kReady: return "ready";
    case jobStatus::kError: return "error";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new status has no word.
  return "error";
}

bool operator==(jobStatus status, std::string_view word) { return statusWord(status) == word; }

registryDecision registryDecision::replaceWith(std::shared_ptr<mediaPreparation> record) {
  registryDecision decision;
  decision.store = std::move(record);
  return decision;
}

registryDecision registryDecision::startWith(std::shared_ptr<mediaPreparation> record) {
  registryDecision decision = replaceWith(std::move(record));
  decision.startJob = true;
  return decision;
}

registryDecision registryDecision::refuse(std::string message) {
  registryDecision decision;
  decision.refusal = std::move(message);
  return decision;
}

void PrintTo(jobStatus status, std::ostream* out) { *out << statusWord(status); }

std::shared_ptr<mediaPreparation> makePreparation(std::string id, jobStatus status, double progress,
                                                  std::string_view message, int voiceSyncMs,
                                                  std::string outputPath, std::string reason) {
  auto record = std::make_shared<mediaPreparation>();
  record->ID = std::move(id);
  record->Status = status;
  record->Progress = progress;
  record->Message = std::string(message);
  record->VoiceSyncMs = voiceSyncMs;
  record->OutputPath = std::move(outputPath);
  record->Reason = std::move(reason);
  return record;
}

void writeJson(json::Writer& writer, const mediaPreparation& record) {
  writer.beginObject();
  writer.member("id", record.ID);
  writer.member("status", statusWord(record.Status));
  writer.key("progress");
  writer.number(record.Progress);
  if (!record.Message.empty()) writer.member("message", record.Message);
  writer.member("voiceSyncMs", record.VoiceSyncMs);
  if (!record.LiveUrl.empty()) writer.member("liveUrl", record.LiveUrl);
  writer.endObject();
}

std::string encodePreparation(const mediaPreparation& record) {
  std::string out;
  json::Writer writer(out);
  writeJson(writer, record);
  return out;
}

void updatePreparation(videojobs::videoJobState& state, const std::string& key,
                       const std::function<void(mediaPreparation&)>& change) {
  std::unique_lock lock(state.mu);
  auto found = state.preparations.find(key);
  // A key whose pointer is null counts as having no record, here and in the two lookups below.
  if (found == state.preparations.end() || !found->second) return;
  change(*found->second);
}

std::optional<mediaPreparation> copyPreparation(const videojobs::videoJobState& state,
                                                const std::string& key) {
  std::shared_lock lock(state.mu);
  auto found = state.preparations.find(key);
  if (found == state.preparations.end() || !found->second) return std::nullopt;
  return *found->second;
}

std::shared_ptr<const mediaPreparation> readyRecordUnder(const videojobs::videoJobState& state,
                                                         const std::string& key) {
  std::shared_lock lock(state.mu);
  auto found = state.preparations.find(key);
  if (found == state.preparations.end() || !found->second || found->second->Status != kStatusReady) return nullptr;
  // Hands out the stored record itself and not a copy, so a caller can compare its address with
  // the one `decide` is given later. Holding it also keeps that address from being reused, but
  // updatePreparation() can still change its fields.
  return found->second;
}

storedDecision storeDecision(videoJobState& state, const std::string& key,
                             const std::function<registryDecision(const mediaPreparation* stored)>& decide) {
  std::unique_lock lock(state.mu);
  // For a new key this makes a slot with a null pointer, which is how `decide` learns that nothing
  // is stored.
  auto& stored = state.preparations[key];
  registryDecision decision = decide(stored.get());
  if (!decision.refusal.empty()) {
    // Takes back the empty slot made above; a key that had a record keeps it.
    if (!stored) state.preparations.erase(key);
    return {{}, false, std::move(decision.refusal)};
  }
  // Swaps the pointer and leaves the old record untouched for whoever still holds it.
  if (decision.store) stored = std::move(decision.store);
  // Copied while mu is still held. The slot must be filled by now: a `decide` that was given null
  // has to return a record or a refusal, not keep().
  return {*stored, decision.startJob, {}};
}

std::mutex& sourceLock(videojobs::videoJobState& state, const std::string& id) {
  // Locked for writing because the call may insert. try_emplace leaves an existing mutex alone, so
  // the same id gives the same lock each time.
  std::unique_lock lock(state.mu);
  // Map nodes never move, so the reference stays good after mu is released.
  return state.sourceLocks.try_emplace(id).first->second;
}

}  // namespace videojobs
