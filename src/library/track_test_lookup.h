#pragma once
// For tests: a library item as the service's scan makes it, with its full path, found by id in
// a freshly scanned root. A missing item fails the test that asked and gives an empty track.

#include <gtest/gtest.h>

#include <string>

#include "library/scan.h"

namespace library {

inline track scannedTrack(const std::string& root, const std::string& id) {
  auto tracks = scanLibrary(root);
  if (tracks) {
    for (const auto& item : *tracks) {
      if (item.id() == id) return item.toTrack();
    }
  }
  ADD_FAILURE() << "no track " << id;
  return {};
}

}  // namespace library
