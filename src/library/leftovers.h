#pragma once
// The temporary files that the service writes beside a source video while it makes a prepared
// or corrected copy or saves a manifest. Each is renamed into place or removed by its writer;
// one that a killed run left behind is a leftover, which start-up and the next job for that
// video remove (platform/temporaries.h keeps the ones being written).

#include <optional>
#include <string_view>

namespace library {

// The stem of the source (its file name without the extension) when `name` is exactly one of
// these names, nullopt otherwise:
//   stem.ovenna.part.mp4                 the prepared copy while FFmpeg writes it
//   stem.ovenna.mp4.part                 the prepared copy while it is copied in
//   stem.ovenna.json.partXXXXXXXX        the ownership manifest (eight lower-case hex digits)
//   stem.ovenna-timing.json.partXXXXXXXX the timing manifest
//   stem.ovenna-synced.part.mp4          the corrected copy, and its manifest's
//   stem.ovenna-synced.json.partXXXXXXXX   ".ovenna-synced.json.partXXXXXXXX"
//   with ".audioN" (N from 1 to 999, no leading zero) after ".ovenna-synced" for another
//   audio track. Letter case counts: the service writes these suffixes in lower case only.
std::optional<std::string_view> leftoverTemporaryStem(std::string_view name);

}  // namespace library
