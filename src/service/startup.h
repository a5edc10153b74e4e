#pragma once

#include <string>

namespace service {

// The program: reads the environment, opens the listener, prepares the state and serves until
// the process is stopped. Returns only through a fatal line (exit status 1).
int runService();

// "http://127.0.0.1:" and the port of the listen address text (kDefaultPort when it has none).
std::string localLoopbackURL(const std::string& address);

// The private media cache: OVENNA_HELPER_CACHE_ROOT unchanged, else the user's cache folder
// (the temporary folder when there is none) joined with "Ovenna/mkv-cache".
std::string configuredCacheRoot();

// The folder served at "/": OVENNA_WEB_ROOT unchanged, else "web" beside the program, else
// "../Resources/web" beside it, else "ovenna-local-streamer/web" in the system's shared data
// folder (/usr/share on POSIX), each only when it holds an index.html; empty for none.
std::string configuredWebRoot();

}  // namespace service
