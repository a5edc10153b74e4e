#pragma once
// Reading an audio file's tags and stream properties with TagLib, in this process.

#include <string>
#include <string_view>

#include "libraryindex/track_details.h"
#include "platform/files.h"

namespace libraryindex {

// Whether readTags() reads files of this name (by extension, in any letter case): .mp3, .aac,
// .m4a, .wav, .flac and .ogg (Vorbis, Opus or FLAC in Ogg).
bool isTaggedAudioName(std::string_view name);

// The tags and stream properties of the audio file `path`, whose name is `name` (the type
// follows from its extension). Only reads: nothing is ever written to the file or beside it.
// A file that is damaged, truncated or not of its type gives whatever could be read, often
// nothing; texts come out as valid UTF-8 (Latin-1, UTF-16 and UTF-8 tags alike), each at most
// kMaxTextBytes. Fails only when the file cannot be opened or its status read.
platform::Result<trackDetails> readTags(const std::string& path);

// readTags() with the state of the file as it was opened, and whether its size or modification
// time changed while it was read (the details are then empty).
struct readFile {
  trackDetails details;
  platform::FileStatus status;
  bool changedWhileRead = false;
};
platform::Result<readFile> readTagsOf(const std::string& path);

// The same over bytes in memory, `name` giving the type: for the fuzz target and the tests.
trackDetails readTagsFromBytes(std::string_view bytes, std::string_view name);

inline constexpr std::size_t kMaxTextBytes = 1024;

}  // namespace libraryindex
