/*
 * Works out how far one audio track of a video must be shifted to play in step with another, once
 * for each state of the files involved. The handler checks the tools, the query, the video and its
 * tracks, then builds a key from file sizes and times and looks it up in state.syncSuggestions.
 * When that lookup reports a start, it queues a job that runs measure and stores the result under
 * the same key, where later polls find it. replyWith turns the record at hand into the reply,
 * whether it is still preparing, finished or failed.
 */
#include "voicesync/sync_suggestion.h"

#include <cmath>
#include <string>

#include "json/writer.h"
#include "library/scan.h"
#include "library/track.h"
#include "mediatools/probe.h"
#include "mediatools/sound_offset.h"
#include "platform/files.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/job_runner.h"
#include "videojobs/video_tracks.h"
#include "videojobs/work_item.h"
#include "videojobs/video_job_state.h"

namespace voicesync {
namespace {

constexpr int kWindows = 6;
constexpr double kWindowSeconds = 20;
// The test of the endpoints shows offsets accepted from -2000 to 2000 in steps of 50. As 2000 is
// itself a multiple of 50, a lag within this limit cannot be rounded past it.
constexpr int kMaxOffsetMs = 2000;
constexpr int kStepMs = 50;

// The size and modification time of `file`, as text for a key.
std::string stateOf(const std::string& file) {
  auto status = platform::fileStatus(file);
  // A file whose status cannot be read still gives the key a part, so the key changes once the
  // file can be read.
  if (!status) return "missing";
  return std::to_string(status->size) + ":" + std::to_string(status->modTimeNanos);
}

http::Response replyWith(const videojobs::syncSuggestion& record) {
  return videojobs::suggestionReply(
      record,
      [&](json::Writer& writer) {
        writer.member("voiceSyncMs", record.voiceSyncMs);
        writer.key("measuredMs");
        writer.number(std::round(record.measuredMs * 10) / 10);
        writer.key("confidence");
        writer.number(std::round(record.confidence * 100) / 100);
      },
      [&](json::Writer& writer) { writer.member("windows", record.windows); });
}

videojobs::syncSuggestion measure(const videojobs::videoJobState& state, const std::string& videoPath,
                                  int audioTrack, int against) {
  videojobs::syncSuggestion record;
  record.status = videojobs::jobStatus::kReady;
  const std::string& ffmpeg = state.mediaTools.FFmpeg.Path;
  auto facts = state.probedStreams.factsFor(state.mediaTools.FFprobe.Path, videoPath);
  // An unknown length counts as 0 seconds; a known one of 90500 ms becomes 90.5.
  const double seconds = facts && *facts ? static_cast<double>((*facts)->DurationMs) / 1000.0 : 0;
  const mediatools::soundWindows windows = mediatools::spreadWindows(seconds, kWindows, kWindowSeconds);
  const videojobs::audioSource reference = videojobs::audioSourceFor(state, videoPath, against);
  const videojobs::audioSource other = videojobs::audioSourceFor(state, videoPath, audioTrack);
  auto a = mediatools::decodeSoundWindows(ffmpeg, reference.file, reference.track, windows);
  // If the first decode failed, the second is skipped and `b` takes over that failure.
  auto b = a ? mediatools::decodeSoundWindows(ffmpeg, other.file, other.track, windows) : a;
  if (!a || !b || windows.starts.empty()) {
    record.status = videojobs::jobStatus::kError;
    record.message = "The sound of these tracks could not be read, so no offset can be suggested.";
    return record;
  }
  const mediatools::soundOffset found = mediatools::estimateSoundOffset(*a, *b, kMaxOffsetMs);
  record.windows = found.windows;
  record.confidence = found.confidence;
  record.message = found.message;
  // A comparison that ends without an offset stays "ready": the windows, confidence and message
  // are already filled in, and only the offsets are left out.
  if (!found.found) return record;
  // Track N sounds `lagMs` later than the reference; Voice Sync moves it that much earlier.
  record.measuredMs = -found.lagMs;
  // Rounds to the nearest step: a lag of 312 ms gives -312, then -6.24 steps, then -6, so -300. A
  // value halfway between steps goes away from zero.
  record.voiceSyncMs = static_cast<int>(std::lround(record.measuredMs / kStepMs)) * kStepMs;
  record.found = true;
  return record;
}

}  // namespace

http::Response syncSuggestionHandler(videojobs::videoJobState& state, const http::Request& request) {
  if (!state.mediaTools.bothAvailable()) {
    return http::errorResponse(503, "FFmpeg and FFprobe are required to suggest a Voice Sync offset");
  }
  const auto query = videojobs::readItemQuery(request);
  if (!query) return http::errorResponse(400, query.error().message);
  const auto against = videojobs::normalizeAudioTrack(request.query.get("against"));
  if (!against) return http::errorResponse(400, "against must be the number of an audio track");
  auto found = videojobs::requestedVideo(state, query->id);
  if (!found) return found.takeRefusal();
  const library::track& item = *found;
  const auto details = videojobs::videoTrackDetails(state, item);
  // Comes before the checks on track numbers, so a one-track video asked for audio=0 gets this
  // answer and not the refusal for naming the same track twice.
  if (details->audio.size() < 2) {
    videojobs::syncSuggestion record;
    record.status = videojobs::jobStatus::kReady;
    record.message = "This video needs a second audio track to suggest an offset.";
    return replyWith(record);
  }
  for (const int track : {query->audioTrack, *against}) {
    if (static_cast<std::size_t>(track) >= details->audio.size()) {
      return http::errorResponse(400, videojobs::missingAudioTrackMessage(track));
    }
  }
  if (query->audioTrack == *against) {
    return http::errorResponse(400, "audio and against must name two different audio tracks");
  }
  // One job per state of the files the two tracks are read from.
  std::string key = "sync-suggestion|" + item.ID + "|" + stateOf(item.path);
  for (const int track : {query->audioTrack, *against}) {
    const videojobs::audioSource source = videojobs::audioSourceFor(state, item.path, track);
    // A track inside the video adds just its number, as the video's state is already in the key. A
    // sound file beside it adds its own state, so replacing that file leads to a new measurement.
    key += "|" + std::to_string(track) + ":" + (source.file == item.path ? "" : stateOf(source.file));
  }
  bool started = false;
  auto record = state.syncSuggestions.find(key, true, &started);
  if (started) {
    record->message = "Comparing the sound of the two tracks.";
    // Stored before the job is queued; the other way round, this "preparing" record could
    // overwrite the result of a quick job.
    state.syncSuggestions.store(key, *record);
    const int audioTrack = query->audioTrack;
    const int reference = *against;
    // The path, key and track numbers are captured by value because the job can outlive this
    // request; `state` is captured by reference and must outlive the job.
    const bool queued = videojobs::queueJob(state, key, item.ID, [&state, key, path = item.path, audioTrack, reference] {
      state.syncSuggestions.store(key, measure(state, path, audioTrack, reference));
    });
    // Without this error record, polls would go on reading "preparing" for a job that was not
    // queued.
    if (!queued) {
      record->status = videojobs::jobStatus::kError;
      record->message = "The offset could not be measured now; try again.";
      state.syncSuggestions.store(key, *record);
    }
  }
  return replyWith(*record);
}

}  // namespace voicesync
