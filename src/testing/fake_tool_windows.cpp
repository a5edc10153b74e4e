/*
 * Copies the prebuilt fake tool into a test's folder under the name the test asks for, and puts
 * the text file the copy reads next to it.
 */
#include <filesystem>
#include <stdexcept>

#include "platform/folders.h"
#include "platform/paths.h"
#include "testing/fake_tool.h"

namespace testutil {

std::string installFakeTool(const TempFolder& folder, std::string_view relative,
                            std::string_view instructions) {
  // The fake tool is built beside the test programs.
  const std::string program =
      platform::joinPath(platform::folderName(platform::executablePath()), OVENNA_FAKE_TOOL);
  const std::string target = platform::cleanPath(folder.at(relative));
  std::filesystem::create_directories(platform::folderName(target));
  std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing);
  std::string script = target;
  // Only a dot in the last path component counts as an extension; one in a folder name is left
  // alone.
  const std::string name = platform::baseName(target);
  if (const auto dot = name.rfind('.'); dot != std::string::npos) {
    script.resize(script.size() - (name.size() - dot));
  }
  // The extension's length is cut from `relative` as well: for "bin/ffmpeg.exe" the sizes differ
  // by 4, so the file written is "bin/ffmpeg.txt".
  folder.write(std::string(relative.substr(0, relative.size() - (target.size() - script.size()))) + ".txt",
               instructions);
  return target;
}

}  // namespace testutil
