// For the tests of the live form that run jobs in the test's own process.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "library/track.h"
#include "testing/temp_folder.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace preparation::testsupport {

// The whole of a file, or nothing when it cannot be read.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// How many times `word` stands in `text`.
inline int countOf(const std::string& text, const std::string& word) {
  int count = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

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
