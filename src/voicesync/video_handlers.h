#pragma once
// The Voice Sync endpoints for every video of the library: previews at an offset, their files,
// the saved timing, and upload-ready corrected copies. Each runs behind the route table's
// request gate, pre-flight answer and method check, so it starts with its own first decision;
// refusals are written on `reply`, which already carries the gate's cross-origin headers.

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace videojobs {
struct videoJobState;
}

namespace voicesync {

// "/library/video/sync" (GET reads, POST asks for work): how the video plays at an offset.
// Offset 0 of a video the browser plays as it is answers with the library file's URL and
// registers nothing; otherwise the record of the preview and "/library/video/file"'s URL. A
// POST starts one job per key: the local-video job, or the MKV preparation job when the video
// must be prepared first.
void videoSyncHandler(videojobs::videoJobState& state, const http::Request& request,
                      http::Response& reply);

// "/library/video/file" (any method, read only): the file of a "ready" preview record, or of
// the corrected copy's record with corrected=1, with ranges.
void videoSyncFileHandler(videojobs::videoJobState& state, const http::Request& request,
                          http::Response& reply);

// "/library/video/timing" (POST): saves an offset beside the video (an MKV's prepared manifest,
// another video's timing manifest) and in the track list.
void videoTimingHandler(videojobs::videoJobState& state, const http::Request& request,
                        http::Response& reply);

// "/library/video/corrected" (GET reads, POST asks for work): the corrected copy's record.
// An existing copy is never written over: it reads "ready" when its manifest proves the
// requested offset and "error" otherwise.
void correctedVideoHandler(videojobs::videoJobState& state, const http::Request& request,
                           http::Response& reply);

// "/library/video/file?id=Films%2FTrip.mov&voiceSyncMs=-50", with "&audio=1" after it for
// another audio track than 0.
std::string videoFileUrlFor(std::string_view id, int voiceSyncMs, int audioTrack = 0);

}  // namespace voicesync
