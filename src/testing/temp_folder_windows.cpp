#include <filesystem>
#include <stdexcept>

#include "platform/random.h"
#include "testing/temp_folder.h"

namespace testutil {

std::string makeFreshFolder(std::string_view prefix) {
  // Making the folder fails when the name is taken, so a folder made here is ours alone.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto folder = std::filesystem::temp_directory_path() /
                        (std::string(prefix) + platform::randomHex(6));
    std::error_code ec;
    if (std::filesystem::create_directory(folder, ec)) return folder.string();
  }
  throw std::runtime_error("cannot make a temporary folder");
}

}  // namespace testutil
