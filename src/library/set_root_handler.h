#pragma once
// Choosing the library folder from the web application.

#include <string>

#include "http/request.h"
#include "http/response.h"
#include "platform/result.h"
#include "library/library_state.h"


namespace library {

// Refuses a folder that would expose a whole drive ("/"; on Windows C:\ or \\server\share\) or
// the whole user profile (the home folder or the folder that holds it, in any letter case);
// the messages are sent to the browser unchanged. A root holding a NUL is "library root is
// invalid": the file system would see only the text before it. Does not look at the disk: a
// missing folder passes and fails in the scan.
platform::Status validateLibraryRoot(const std::string& root);

// "/library/set-root" (POST), behind the gate: {"root":"..."} scans the folder without a lock,
// makes it the current library under state.mu, saves it through state.saveLibraryRoot (a failed
// save is logged and the request still succeeds) and answers {"ok":true,"root":...,
// "trackCount":n}. The root is stored as sent, trimmed, so a relative root stays relative.
// Concurrent selections scan in parallel, then make their library current and save it one at a
// time, so the file always names the library that is served.
http::Response setRootHandler(libraryState& state, const http::Request& request);

}  // namespace library
