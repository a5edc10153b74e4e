#pragma once
// Where the page fetches a track's picture.

#include <string>
#include <string_view>

#include "libraryindex/track_details.h"

namespace libraryindex {

// The URL of the picture of the track `id` with these details, for "/library/details"'s "art"
// member; empty when it has none.
std::string artUrlFor(std::string_view id, const trackDetails& details);

}  // namespace libraryindex
