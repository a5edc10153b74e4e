#pragma once
// A fresh folder below the temporary folder, removed with everything in it at the end.

#include <string>
#include <string_view>

namespace testutil {

// A new, empty folder below the temporary folder, named `prefix` and a random tail; throws
// when it cannot be made.
std::string makeFreshFolder(std::string_view prefix);

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `relative` joined to the folder.
  std::string at(std::string_view relative) const;
  // Writes a file (creating its folders) and returns its full path.
  std::string write(std::string_view relative, std::string_view content) const;
  // Creates a folder (and its parents) and returns its full path.
  std::string makeFolder(std::string_view relative) const;
  std::string read(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace testutil
