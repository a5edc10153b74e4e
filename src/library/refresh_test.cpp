#include "library/refresh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace library {
namespace {

// Emptying the list for a root that went: only the library the watch follows, only once, and
// the list's listeners are told of each change they must see.
TEST(ClearTracks, EmptiesOnlyTheFollowedLibraryAndTellsOfTheChange) {
  struct Case {
    std::string name;
    std::uint64_t current;   // the state's library generation
    std::uint64_t followed;  // the generation the caller read
    std::size_t tracks;      // tracks listed before
    bool cleared;
  };
  const std::vector<Case> cases = {
      {"the followed library", 3, 3, 2, true},
      {"a later library", 4, 3, 2, false},
      {"an empty list", 3, 3, 0, false},
  };
  for (const Case& c : cases) {
    libraryState state;
    state.libraryGeneration = c.current;
    for (std::size_t i = 0; i < c.tracks; ++i) {
      const std::string id = "a" + std::to_string(i) + ".mp3";
      state.tracks.emplace_back("/m/" + id, id, "", "", id, 0);
    }
    int told = 0;
    state.tracksChanged = [&told] { ++told; };
    EXPECT_EQ(clearTracks(state, c.followed), c.cleared) << c.name;
    EXPECT_EQ(state.tracks.size(), c.cleared ? 0 : c.tracks) << c.name;
    EXPECT_EQ(told, c.cleared ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace library
