#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The most event loops OVENNA_EVENT_LOOPS may ask for.
inline constexpr unsigned kMaxEventLoops = 1024;

// The event loops that serve HTTP: OVENNA_EVENT_LOOPS when it is set to a whole number from 1
// to kMaxEventLoops, else one per CPU this process may use (http::ioThreadCount). Any other
// value that is set is ignored, with a console line that says so.
unsigned configuredEventLoops();
// The number a value of OVENNA_EVENT_LOOPS asks for, white space around it ignored; nullopt
// for anything but a whole number from 1 to kMaxEventLoops.
std::optional<unsigned> eventLoopsFor(std::string_view text);

}  // namespace service
