/*
 * Makes the fresh folder with mkdtemp, which replaces the six X's inside `pattern`, so the
 * returned string is the real path.
 */
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testing/temp_folder.h"

namespace testutil {

std::string makeFreshFolder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace testutil
