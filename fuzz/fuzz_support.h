#pragma once
// What the fuzz targets share: a scratch folder that lives as long as the fuzzing process, and
// a service state over a small library in it (no media tools, so no job ever starts).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace service {
struct serverState;
}

namespace fuzzsupport {

// A fresh folder below the temporary folder, made on first use and removed at exit.
const std::string& scratchFolder();

// Writes `content` to `relative` below the scratch folder (folders made as needed) and returns
// the full path. Aborts when the write fails, which is no finding of the code under test.
std::string writeScratch(std::string_view relative, std::string_view content);

// The state of a service whose library is "<scratch>/library" with "Show/Ep 1.mkv",
// "clip.mp4" and "song.mp3" (a few bytes each), configuration and cache in the scratch folder,
// pairing code "123456". Made on first use; the same object afterwards.
service::serverState& libraryState();

// Stops the fuzzer with a message when `condition` is false: a broken invariant is a finding.
void check(bool condition, const char* what);

}  // namespace fuzzsupport
