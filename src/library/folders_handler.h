#pragma once
// The folders of this computer, for choosing the library folder in the page.

#include <cstddef>

#include "http/request.h"
#include "http/response.h"
#include "library/library_state.h"

namespace library {

// No listing holds more folders than this; the rest are left out and the reply says so.
inline constexpr std::size_t kMaxListedFolders = 2000;

// "/library/folders?path=..." (GET, HEAD), for the computer itself only (the route refuses
// other devices). Answers {"folders":[{"name","path"[,"link":true]}],"parent","path",
// "truncated","usable"}: the folders directly in `path`, sorted by name without regard to case,
// at most kMaxListedFolders of them ("truncated" true when more were there). Hidden folders
// (names beginning with ".") and names that are not UTF-8 are left out. A link is listed when
// it leads to a folder ("link": true), so it can be chosen, but it is never listed itself: a
// `path` that is a link is refused. "parent" is the folder above, "" above a drive's root;
// "usable" tells whether the folder may become the library (validateLibraryRoot).
// Without `path`: the home folder and the drives' roots, "path" "" and "parent" null.
// Refusals: 400 "path must be absolute", 400 "path is not a folder", 400 "path is a link;
// links are not opened", 404 "folder not found", 403 "folder cannot be read".
// Reads the disk only; takes no lock.
http::Response foldersHandler(libraryState& state, const http::Request& request);

}  // namespace library
