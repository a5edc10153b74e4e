/*
 * Answers a request for a subtitle offset and rate from a store of records, measuring them in a
 * background job the first time. The request thread resolves the subtitle and audio tracks, reads
 * the cues and stores a progress record; the job then samples the sound, detects speech, fits the
 * cues and stores its result under the same key. Later requests with that key reply with what is
 * stored, which is how a client polls. The key includes the state of the files, so a changed file
 * leads to a new measurement.
 */
#include "voicesync/subtitle_suggestion.h"

#include <cmath>
#include <string>
#include <vector>

#include "json/writer.h"
#include "mediatools/probe.h"
#include "mediatools/voice_activity.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "videojobs/audio_tracks.h"
#include "videojobs/video_tracks.h"
#include "videojobs/work_item.h"
#include "videojobs/job_runner.h"
#include "videojobs/video_job_state.h"
#include "voicesync/subtitle_timing.h"
#include "voicesync/subtitles.h"

namespace voicesync {
namespace {

// A few minutes of sound at a few places of the film hold hundreds of cues, plenty to fit.
constexpr int kWindows = 8;
constexpr double kWindowSeconds = 240;
// Far more cues than any film has; a larger file is not worth reading.
constexpr std::size_t kMaxWebVttBytes = 64u * 1024 * 1024;

// Six decimals keep the rate recognisable when a client posts it back: 25/23.976 goes out as
// 1.042709, well within the 0.0005 that knownSubtitleRate() allows.
http::Response replyWith(const videojobs::syncSuggestion& record) {
  return videojobs::suggestionReply(record, [&](json::Writer& writer) {
    writer.member("offsetMs", record.voiceSyncMs);
    writer.key("rate");
    writer.number(std::round(record.rate * 1e6) / 1e6);
    writer.key("confidence");
    writer.number(std::round(record.confidence * 100) / 100);
  });
}

// Runs inside the job. Each way out returns a record marked ready or failed, so storing the result
// ends the polling.
videojobs::syncSuggestion fit(const videojobs::videoJobState& state, const std::string& videoPath, int audioTrack,
                              const std::vector<mediatools::timeSpan>& cues) {
  videojobs::syncSuggestion record;
  record.status = videojobs::jobStatus::kReady;
  auto facts = state.probedStreams.factsFor(state.mediaTools.FFprobe.Path, videoPath);
  // A failed probe or missing facts count as a length of 0; if that yields no windows, the check
  // below turns it into an error record.
  const double seconds = facts && *facts ? static_cast<double>((*facts)->DurationMs) / 1000.0 : 0;
  const mediatools::soundWindows windows = mediatools::spreadWindows(seconds, kWindows, kWindowSeconds);
  // The sound may come from another file than the video, so decoding must use the file and track
  // number of `source`, not the arguments.
  const videojobs::audioSource source = videojobs::audioSourceFor(state, videoPath, audioTrack);
  auto decoded = mediatools::decodeSoundWindows(state.mediaTools.FFmpeg.Path, source.file, source.track, windows);
  if (!decoded || windows.starts.empty()) {
    record.status = videojobs::jobStatus::kError;
    record.message = "The sound of this audio track could not be read, so the subtitles cannot be fitted to it.";
    return record;
  }
  const mediatools::speechActivity speech = mediatools::detectSpeech(*decoded, windows);
  std::vector<double> rates(std::begin(kSubtitleRates), std::end(kSubtitleRates));
  const mediatools::cueFit found = mediatools::fitCuesToSpeech(speech, cues, rates, kMaxSubtitleOffsetMs);
  // Filled in before the test for a fit, so that a negative answer also carries its confidence and
  // its explanation.
  record.windows = static_cast<int>(windows.starts.size());
  record.confidence = found.confidence;
  record.message = found.message;
  if (!found.found) return record;
  record.found = true;
  record.rate = found.rate;
  record.measuredMs = found.offsetMs;
  // The timing handler refuses offsets off the 10 ms step, so the measured value is brought onto
  // it: -2304 becomes -230 steps, then -2300. measuredMs keeps the value from before.
  record.voiceSyncMs =
      static_cast<int>(std::lround(found.offsetMs / kSubtitleOffsetStepMs)) * kSubtitleOffsetStepMs;
  return record;
}

// "size:modified" of `file`, which names the state a suggestion was found for.
std::string fileStateText(const std::string& file) {
  const auto status = platform::fileStatus(file);
  return status ? std::to_string(status->size) + ":" + std::to_string(status->modTimeNanos) : std::string("-");
}

}  // namespace

// Refusals are returned before the record lookup, so a bad request starts no record and no job.
http::Response subtitleSuggestionHandler(videojobs::videoJobState& state, const http::Request& request) {
  const auto audio = videojobs::normalizeAudioTrack(request.query.get("audio"));
  if (!audio) return http::errorResponse(400, audio.error().message);
  auto converted = convertedSubtitles(state, request, platform::trimSpace(request.query.get("id")),
                                      platform::trimSpace(request.query.get("track")));
  if (auto* refusal = std::get_if<http::Response>(&converted)) return std::move(*refusal);
  // This reference points into `converted`, which must stay alive and unmoved for the rest of the
  // function.
  const convertedTrack& track = std::get<convertedTrack>(converted);
  const auto details = videojobs::videoTrackDetails(state, track.item);
  if (details->audio.empty()) {
    videojobs::syncSuggestion record;
    record.status = videojobs::jobStatus::kReady;
    record.message = "This video has no audio track to fit the subtitles to.";
    return replyWith(record);
  }
  // Tracks count from 0, so in a video with two audio tracks number 2 is already refused.
  if (static_cast<std::size_t>(*audio) >= details->audio.size()) {
    return http::errorResponse(400, videojobs::missingAudioTrackMessage(*audio));
  }
  // One job per state of the video, of the subtitles (the converted file is named by theirs)
  // and of the file the audio track is read from.
  const videojobs::audioSource source = videojobs::audioSourceFor(state, track.item.path, *audio);
  // The last part stays empty when the sound is in the video itself, whose state is already in the
  // key; a separate sound file adds its own size and time.
  const std::string key = "subtitle-suggestion|" + track.item.ID + "|" + fileStateText(track.item.path) + "|" +
                          platform::baseName(track.path) + "|" + std::to_string(*audio) + ":" +
                          (source.file == track.item.path ? std::string() : fileStateText(source.file));
  bool started = false;
  auto record = state.syncSuggestions.find(key, true, &started);
  // Only the request that started the record reads the cues and queues the job; others fall
  // through to the reply.
  if (started) {
    auto text = platform::readWholeFile(track.path, kMaxWebVttBytes);
    std::vector<mediatools::timeSpan> cues;
    if (text) cues = webVttCueSpans(*text);
    if (cues.empty()) {
      record->status = videojobs::jobStatus::kReady;
      record->message = text ? "These subtitles have no cues to fit." : "The converted subtitles could not be read.";
      state.syncSuggestions.store(key, *record);
      return replyWith(*record);
    }
    record->message = "Listening for speech in the audio track.";
    // Stored before queueing, because the job writes to the same key and a later store here could
    // overwrite its finished result.
    state.syncSuggestions.store(key, *record);
    const int audioTrack = *audio;
    // The job can outlive this request, so it owns copies of the key and path and takes over the
    // cues; `state` is held by reference and must outlive the job.
    const bool queued = videojobs::queueJob(
        state, key, track.item.ID, [&state, key, path = track.item.path, audioTrack, cues = std::move(cues)] {
          state.syncSuggestions.store(key, fit(state, path, audioTrack, cues));
        });
    // Without a job nothing would replace the progress record, so it is overwritten with an error
    // here.
    if (!queued) {
      record->status = videojobs::jobStatus::kError;
      record->message = "The subtitles could not be fitted now; try again.";
      state.syncSuggestions.store(key, *record);
    }
  }
  return replyWith(*record);
}

}  // namespace voicesync
