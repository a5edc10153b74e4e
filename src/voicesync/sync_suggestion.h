#pragma once
// GET /library/video/sync-suggestion?id=…&audio=N[&against=M]: the Voice Sync offset that makes
// audio track N play in step, measured against track M (the first track by default) from the
// sound they share, by a background job per state of their files.

#include "http/request.h"
#include "http/response.h"

namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// The reply: {"status":"preparing","message":...} while the job runs, then {"status":"ready",
// "found":true,"voiceSyncMs":350,"measuredMs":352.1,"confidence":0.83,"windows":6}, or
// {"status":"ready","found":false,"message":...,"windows":6}, or {"status":"error","message":...}.
// A video with one audio track is answered at once, found false: "This video needs a second
// audio track to suggest an offset." 400 for tracks the video lacks, or the same track twice.
http::Response syncSuggestionHandler(videojobs::videoJobState& state, const http::Request& request);

}  // namespace voicesync
