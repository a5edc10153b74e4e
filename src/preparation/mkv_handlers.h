#pragma once
// The MKV endpoints: preparation with its progress, the prepared file, the saved timing, and
// the episodes of a series. Each runs behind the route table's request gate, pre-flight answer
// and method check, so it starts with its own first decision; each refusal is the reply it
// returns (http::errorResponse), which the route table gives the gate's cross-origin headers.

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"
#include "videojobs/registry.h"

namespace videojobs {
struct videoJobState;
}

namespace preparation {

// "/library/mkv/prepare" (GET reads, POST asks for work): the record of the item at an offset
// and the URL it plays from; a POST adopts a legacy cache copy, refuses reserved files it cannot
// prove its own, and starts the preparation job when the result is missing and no job runs.
// With live=1 on a POST for offset 0 and the first audio track, a job that converts the picture
// also writes the live form, whose playlist the record names as "liveUrl" (live.h).
http::Response mkvPrepareHandler(videojobs::videoJobState& state, const http::Request& request);

// What mkvPrepareHandler() knows, read before the registry is locked.
struct mkvPrepareFacts {
  std::string id;
  int offset = 0;
  std::string outputPath;  // the file the record offers once "ready"
  bool ready = false;      // a valid ownership manifest and the output file are there
  bool asksForWork = false;  // a POST
  // The record stored under the key when it read "ready" before the disk was read
  // (videojobs::readyRecordUnder()); null when there was none.
  const videojobs::mediaPreparation* seenReady = nullptr;
};
// The registry's decision for a prepare request: a finished output is "ready"; no record, a
// record of another output, or a POST over "error" or "not-started" gets a new record,
// "preparing" with a job for a POST, "not-started" otherwise; anything else stays as it is. A
// record seen "ready" whose output the disk no longer holds counts as no record.
videojobs::registryDecision decideMkvPreparation(const videojobs::mediaPreparation* stored,
                                                 const mkvPrepareFacts& facts);

// "/library/mkv/file" (GET, HEAD): the file of a "ready" record, with ranges.
http::Response mkvFileHandler(videojobs::videoJobState& state, const http::Request& request);

// Answers a manifest save that failed: 409 with the error's own sentence when a file that is
// not the service's holds the manifest's name (kExists), else 500 with `prefix` and the error.
http::Response manifestSaveFailure(std::string_view prefix, const platform::Error& error);

// "/library/mkv/timing" (POST): saves an offset in the ownership manifest and the track list.
// With the query parameter audio=N the preview that proves the offset was played is that audio
// track's copy.
http::Response mkvTimingHandler(videojobs::videoJobState& state, const http::Request& request);

// "/library/mkv/group" (any method): the MKVs of the item's folder and of its series.
http::Response mkvGroupHandler(videojobs::videoJobState& state, const http::Request& request);

// Whether `path` is `root` or lies below it, on the text alone: both are cleaned, and elements
// compare without regard to letter case.
bool pathWithin(std::string_view path, std::string_view root);

// "/library/mkv/file?id=Films%2FMy+Show%2FE1.mkv&voiceSyncMs=-50", with "&audio=1" after it
// for another audio track than 0.
std::string mkvMediaUrlFor(std::string_view id, int voiceSyncMs, int audioTrack = 0);

}  // namespace preparation
