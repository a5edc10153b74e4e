#pragma once
// The part of the service state that MKV preparation and Voice Sync share: the job registry,
// the source locks, the FFmpeg turns and what is fixed at start-up for the media tools and the
// cache. It extends the library's part (library/library_state.h), as the service's record
// extends it in turn, so the video code sees only these fields.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "library/library_state.h"
#include "mediatools/capabilities.h"
#include "mediatools/probe.h"
#include "videojobs/conversion_flights.h"
#include "videojobs/job_queue.h"
#include "videojobs/job_turns.h"
#include "videojobs/live_sessions.h"
#include "videojobs/sync_suggestions.h"

namespace videojobs {

struct mediaPreparation;

struct videoJobState : library::libraryState {
  // The preparation registry: job key -> record. Records are replaced by new objects, never
  // removed; jobs change theirs only through updatePreparation().
  std::map<std::string, std::shared_ptr<mediaPreparation>> preparations;  // guarded by mu
  // One lock per media item id, made on first use by sourceLock() and kept as long as the
  // state. The table is guarded by mu; the locks themselves are held by jobs, never while mu is
  // held.
  std::map<std::string, std::mutex> sourceLocks;
  // The FFmpeg jobs' turns: about one per core at once, the others waiting in order.
  videojobs::jobTurns jobTurns;
  // The audio and subtitle tracks of videos (and of the audio files beside them) by the state
  // of their file; locks itself, so readers of a const state may fill it too.
  mutable mediatools::streamDetailsCache streamDetails;
  // The stream query's answers by the state of their file, asked on every poll of a Voice Sync
  // or corrected-copy record and again by the job; locks itself, so readers of a const state
  // may fill it too.
  mutable mediatools::probedStreamsCache probedStreams;
  // The subtitle conversions under way and the failed ones, by the state of their source.
  videojobs::conversionFlights subtitleConversions;
  // The suggested Voice Sync offsets by the state of their tracks; locks itself.
  videojobs::syncSuggestionTable syncSuggestions;
  // The live forms of converting preparations, one per source at most; locks itself.
  videojobs::liveSessions liveSessions;

  // Set during start-up, then read without a lock.
  mediatools::mediaToolCapabilities mediaTools;
  std::string cacheRoot;
  std::int64_t cacheLimitBytes = 0;

  // The background jobs in line and the few workers that run them; locks itself. Last, so it
  // is destroyed first: its workers end while everything a job uses is still there.
  videojobs::jobQueue jobQueue;
};

}  // namespace videojobs
