// For the tests of the live form that run jobs in the test's own process.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "library/track.h"
#include "testing/temp_folder.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace preparation::testsupport {

// A video of the library at "library/`id`" in `folder`: a copy of `source`.
inline library::track libraryVideo(const testutil::TempFolder& folder, const std::string& id, const std::string& source) {
  library::track item;
  item.ID = id;
  item.MediaType = "video";
  item.path = folder.at("library/" + id);
  std::filesystem::create_directories(std::filesystem::path(item.path).parent_path());
  std::filesystem::copy_file(source, item.path);
  return item;
}

// Stores the "preparing" record of a preparation of `item`, as the endpoint would; its key.
inline std::string registerPreparing(videojobs::videoJobState& state, const library::track& item) {
  const std::string key = videojobs::jobKeyFor(item.ID, 0);
  std::unique_lock lock(state.mu);
  state.preparations[key] =
      videojobs::makePreparation(item.ID, videojobs::kStatusPreparing, 0, "Preparing.", 0, videojobs::preparedPathFor(item));
  return key;
}

}  // namespace preparation::testsupport
