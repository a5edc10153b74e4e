#include "libraryindex/art_url.h"

namespace libraryindex {

std::string artUrlFor(std::string_view, const trackDetails&) {
  // No picture is served yet.
  return {};
}

}  // namespace libraryindex
