#pragma once
// "local-config.json": the library root last used and the LAN pair token.

#include <string>

#include "platform/result.h"

namespace service {

struct localConfig {
  std::string path;  // full path of the file
  std::string LibraryRoot;
  std::string PairToken;
};

// The folder under which "Ovenna/local-config.json" lies: OVENNA_CONFIG_ROOT, else the user's
// configuration folder, else the temporary folder.
std::string configuredConfigRoot();

// Reads the file. Never fails: a missing, unreadable or damaged file gives empty values, and a
// member of the wrong type is passed over. Member names match in any letter case.
localConfig loadLocalConfig();
localConfig loadLocalConfigFrom(const std::string& path);

// The written form: both members, two-space indent, one trailing newline.
std::string encodeLocalConfig(const std::string& libraryRoot, const std::string& pairToken);

// Creates the folder (0700) and replaces the file (0600) through a temporary file in the same
// folder, flushed and renamed over, so a crash never leaves a torn file. Returns the first
// failure.
platform::Status saveLocalConfig(const std::string& path, const std::string& libraryRoot,
                                 const std::string& pairToken);

// Removes the temporary files that a save interrupted by a crash left beside `path`: regular
// files in its folder named exactly as saveLocalConfig() names them ("local-config.json.part"
// and eight lower-case hexadecimal digits). They may hold the pair token. Nothing else is
// touched; failures are ignored. Start-up calls it before anything can save.
void removeStaleConfigTemporaries(const std::string& path);

}  // namespace service
