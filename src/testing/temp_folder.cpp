/*
 * Gives a test a folder of its own and removes it with the object. The helpers take paths relative
 * to that folder and resolve them through at().
 */
#include "testing/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testutil {

TempFolder::TempFolder() : path_(makeFreshFolder("ovenna-test-")) {}

// Errors go into `ec` and are dropped, since a destructor must not throw.
TempFolder::~TempFolder() {
  std::error_code ec;
  // Tests make folders unreadable on purpose; give them back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are left out because changing permissions follows them and could reach a folder
    // outside this one. The rights are added before the iterator moves on, so it can then enter
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempFolder::at(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

std::string TempFolder::write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path full = at(relative);
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so it is caught here.
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full.string();
}

std::string TempFolder::makeFolder(std::string_view relative) const {
  const std::string full = at(relative);
  std::filesystem::create_directories(full);
  return full;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string TempFolder::read(std::string_view relative) const {
  std::ifstream in(at(relative), std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace testutil
