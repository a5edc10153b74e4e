#pragma once
// The user's folders and the program's own path, as the platform reports them.

#include <string>
#include <vector>

namespace platform {

// Each returns empty text when the folder cannot be determined.
std::string homeFolder();        // $HOME, else the password database entry
std::string userCacheFolder();   // $XDG_CACHE_HOME when absolute, else $HOME/.cache
std::string userConfigFolder();  // $XDG_CONFIG_HOME when absolute, else $HOME/.config
std::string temporaryFolder();   // $TMPDIR when set, else /tmp
std::string executablePath();    // the running program's own file
// Where installed packages keep the data they share between users: /usr/share on POSIX; empty
// on Windows, where an installed program keeps its data beside itself.
std::string systemDataFolder();
// The roots of the drives a person can choose folders on: "/" on POSIX; on Windows the drive
// letters in use ("C:\", "D:\"), in letter order.
std::vector<std::string> driveRoots();

}  // namespace platform
