/*
 * Finds, reads and writes the small JSON file that keeps the library root and the pairing token
 * between runs. Loading reports no errors: a file that can't be read or isn't a JSON object gives
 * a configuration with only its path set. Saving creates the folder and then replaces the file
 * atomically, and a separate clean-up deletes temporaries left by interrupted saves.
 */
#include "service/local_config.h"

#include <string_view>

#include "json/decode.h"
#include "json/writer.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace service {
namespace {
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// The temporary names that platform::writeFileAtomically() gives the file: its name, ".part"
// and eight lower-case hexadecimal digits.
bool isTemporaryName(std::string_view name, std::string_view prefix) {
  constexpr std::size_t kDigits = 8;
  // The length must match exactly: after the prefix "local-config.json.part", "0a1b2c3d" is
  // accepted, while seven digits or "0A1B2C3D" are not.
  if (name.size() != prefix.size() + kDigits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// The first non-empty choice wins: the environment variable, the user's configuration folder, then
// the temporary folder.
std::string configuredConfigRoot() {
  std::string root = platform::trimmedEnvironment("OVENNA_CONFIG_ROOT");
  if (root.empty()) root = platform::userConfigFolder();
  if (root.empty()) root = platform::temporaryFolder();
  return root;
}

localConfig loadLocalConfig() {
  return loadLocalConfigFrom(platform::joinPath(configuredConfigRoot(), "Ovenna/local-config.json"));
}

localConfig loadLocalConfigFrom(const std::string& path) {
  localConfig config;
  // Set before the first early return, so the caller knows the path even when there is no file
  // yet.
  config.path = path;
  auto content = platform::readWholeFile(path, kMaxConfigBytes);
  if (!content) return config;
  auto parsed = json::parseWhole(*content);
  if (!parsed || !parsed->is_object()) return config;
  // Members are applied in order, so a repeated name takes its last value. Values are copied
  // whole: a "\u0000" stays in the text, where start-up can see it, instead of cutting it short.
  for (const auto& member : parsed->as_object()) {
    // A value of another type is skipped and doesn't reset the member, so a number after a valid
    // token leaves that token in place.
    if (!member.value().is_string()) continue;
    const std::string_view value = member.value().as_string();
    if (platform::equalsIgnoreCase(member.key(), "libraryRoot")) {
      config.LibraryRoot = value;
    } else if (platform::equalsIgnoreCase(member.key(), "pairToken")) {
      config.PairToken = value;
    }
  }
  return config;
}

std::string encodeLocalConfig(const std::string& libraryRoot, const std::string& pairToken) {
  std::string out;
  json::Writer writer(out, json::Writer::Style::kIndented);
  writer.beginObject();
  writer.member("libraryRoot", libraryRoot);
  writer.member("pairToken", pairToken);
  writer.endObject();
  out += '\n';
  return out;
}

platform::Status saveLocalConfig(const std::string& path, const std::string& libraryRoot,
                                 const std::string& pairToken) {
  // Only the owner gets access to a folder created here and to the file, since the token is stored
  // as plain text.
  platform::Status made = platform::createFolders(platform::folderName(path), 0700);
  if (!made) return made;
  return platform::writeFileAtomically(path, encodeLocalConfig(libraryRoot, pairToken), 0600,
                                       platform::Sync::kYes);
}

// Must not run during a save to the same path, whose temporary file has a matching name and would
// be deleted. A folder that can't be listed is left as it is.
void removeStaleConfigTemporaries(const std::string& path) {
  const std::string prefix = platform::baseName(path) + ".part";
  auto entries = platform::listFolder(platform::folderName(path));
  if (!entries) return;
  for (const platform::FolderEntry& entry : *entries) {
    if (entry.type == platform::EntryType::kFile && isTemporaryName(entry.name, prefix)) {
      (void)platform::removeFile(platform::joinPath(platform::folderName(path), entry.name));
    }
  }
}

}  // namespace service
