#pragma once
// GET /library/subtitles/sync-suggestion?id=…&track=N[&audio=M]: the timing that lays the cues
// of subtitle track N on the speech of audio track M (the first by default), found by a
// background job per state of the files (mediatools/voice_activity.h).

#include "http/request.h"
#include "http/response.h"

namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// The reply: {"status":"preparing","message":...} while the job runs, then {"status":"ready",
// "found":true,"offsetMs":-2300,"rate":1.0,"confidence":0.9} (the offset in 10 ms steps, to be
// saved with the rate by POST /library/subtitles/timing), or {"status":"ready","found":false,
// "message":...} ("No speech was found in this audio track...", "These subtitles have no cues
// to fit.", or that they do not follow the speech), or {"status":"error","message":...} when
// the sound cannot be read. A video without audio is answered at once, found false. Refusals
// as /library/subtitles has them for the track, and 400 for an audio track the video lacks.
http::Response subtitleSuggestionHandler(videojobs::videoJobState& state, const http::Request& request);

}  // namespace voicesync
