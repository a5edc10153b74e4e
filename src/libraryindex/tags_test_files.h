#pragma once
// Tagged audio files for the tests, made by the real FFmpeg and tagged by real taggers
// (mutagen's mid3v2, metaflac, vorbiscomment, AtomicParsley).

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "testing/media_clips.h"

namespace libraryindex {

// Runs a shell command line; the test fails with its output when it does not succeed. The
// taggers read their arguments in the locale's encoding, and a fresh machine has none set: they
// would write "Fl##c" for "Flåc".
inline void shell(const std::string& command) {
  auto run = platform::runProcess("/bin/sh", {"-c", "exec 2>&1\nexport LC_ALL=C.UTF-8\n" + command});
  ASSERT_TRUE(run && run->succeeded()) << command << "\n" << (run ? run->standardOutput : run.error().message);
}

// A two-second tone with no tags of FFmpeg's own, made with the FFmpeg options `codec`.
inline void tone(const std::string& path, const std::string& codec) {
  shell(testutil::realFfmpeg() + " -v error -y -f lavfi -i sine=d=2 -ac 2 -ar 44100 -map_metadata -1 " + codec +
        " '" + path + "'");
}

inline constexpr const char* kPlainMp3 = "-c:a libmp3lame -b:a 128k -id3v2_version 0 -write_id3v1 0";

// An MP3 tone tagged by mid3v2 (ID3v2.4) with `options`, such as "-t Title -a Artist".
inline void taggedMp3(const std::string& path, const std::string& options) {
  tone(path, kPlainMp3);
  shell("mid3v2 " + options + " '" + path + "'");
}

}  // namespace libraryindex
