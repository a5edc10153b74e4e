#pragma once
// The Voice Sync endpoints for every video of the library: previews at an offset, their files,
// the saved timing, and upload-ready corrected copies. Each runs behind the route table's
// request gate, pre-flight answer and method check, so it starts with its own first decision;
// each refusal is the reply it returns (http::errorResponse), which the route table gives the
// gate's cross-origin headers.

#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "videojobs/registry.h"

namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// "/library/video/sync" (GET reads, POST asks for work): how the video plays at an offset.
// Offset 0 of a video the browser plays as it is answers with the library file's URL and
// registers nothing; otherwise the record of the preview and "/library/video/file"'s URL. A
// POST starts one job per key: the local-video job, or the MKV preparation job when the video
// must be prepared first.
http::Response videoSyncHandler(videojobs::videoJobState& state, const http::Request& request);

// "/library/video/file" (any method, read only): the file of a "ready" preview record, or of
// the corrected copy's record with corrected=1, with ranges.
http::Response videoSyncFileHandler(videojobs::videoJobState& state, const http::Request& request);

// "/library/video/timing" (POST): saves an offset beside the video (an MKV's prepared manifest,
// another video's timing manifest) and in the track list.
http::Response videoTimingHandler(videojobs::videoJobState& state, const http::Request& request);

// "/library/video/corrected" (GET reads, POST asks for work): the corrected copy's record.
// An existing copy is never written over: it reads "ready" when its manifest proves the
// requested offset and "error" otherwise.
http::Response correctedVideoHandler(videojobs::videoJobState& state, const http::Request& request);

// What videoSyncHandler() knows, read before the registry is locked: views of the handler's own
// values, so the decision, which runs under the registry's lock, copies only what it stores.
struct videoSyncFacts {
  std::string_view id;
  int offset = 0;
  int audioTrack = 0;
  std::string_view outputPath;    // the preview, or the base file itself
  bool outputReady = false;       // no preparation needed and the output file is there
  bool asksForWork = false;       // a POST
  bool needsPreparation = false;  // the video must be prepared first (the MKV job)
  std::string_view reason;        // the compatibility sentence
  std::string_view refusal;       // for a POST that needs preparation: why it may not start
  // The record stored under the key when it read "ready" before the disk was read
  // (videojobs::readyRecordUnder()); null when there was none.
  const videojobs::mediaPreparation* seenReady = nullptr;
};
// The registry's decision for a preview request: a finished output is "ready"; no record, or
// a POST over "error" or "not-started", gets a new record ("not-started" for a GET,
// "preparing" with a job for a POST, or the refusal when one is given); anything else stays. A
// record seen "ready" whose output the disk no longer holds counts as no record.
videojobs::registryDecision decideVideoSync(const videojobs::mediaPreparation* stored,
                                            const videoSyncFacts& facts);

// What correctedVideoHandler() knows, read before the registry is locked; views, as
// in videoSyncFacts.
struct correctedCopyFacts {
  std::string_view id;
  int offset = 0;
  std::string_view outputPath;
  bool copyExists = false;
  std::optional<int> manifestOffset;  // the offset the copy's valid manifest proves
  bool asksForWork = false;           // a POST
  const videojobs::mediaPreparation* seenReady = nullptr;  // as in videoSyncFacts
};
// The registry's decision for a corrected-copy request: an existing copy is "ready" when its
// manifest proves the offset, is left to a running job of the key when no manifest proves
// anything yet, and is an "error" otherwise; without a copy, no record or a POST over "error"
// or "not-started" gets a new record ("preparing" with a job for a POST), and a record seen
// "ready" counts as none.
videojobs::registryDecision decideCorrectedCopy(const videojobs::mediaPreparation* stored,
                                                const correctedCopyFacts& facts);

// "/library/video/file?id=Films%2FTrip.mov&voiceSyncMs=-50", with "&audio=1" after it for
// another audio track than 0.
std::string videoFileUrlFor(std::string_view id, int voiceSyncMs, int audioTrack = 0);

}  // namespace voicesync
