#pragma once
// A "film" whose sound is a music-and-effects bed with English sentences spoken by espeak-ng at
// known times, and subtitle files of those times shifted or scaled, so tests can prove how well
// subtitles are fitted to speech.

#include <string>
#include <vector>

namespace testutil {

struct spokenLine {
  double startSeconds = 0;  // the first loud sample of the sentence in the film
  double endSeconds = 0;    // its last loud sample
};

struct spokenFilm {
  std::string path;
  double seconds = 0;
  std::vector<spokenLine> lines;
};

// Writes `path` (an MKV: a tiny grey picture, AC3 sound) with `sentences` spoken one after
// another over the bed, from 1.5 s on, a pause of 0.7 to 2.2 s between them; the bed runs on
// 3 s past the last. With `silent`, the sound is silence of the same length (nothing spoken).
// The espeak-ng recordings go beside `path`. Fails the calling test when espeak-ng or FFmpeg
// is missing or fails; `path` is then empty.
spokenFilm makeSpokenFilm(const std::string& path, const std::vector<std::string>& sentences, bool silent = false);

// The SubRip text of `lines` as cues of the film at (time * rate + shiftMs), numbered from 1;
// a cue that would start before 0 starts at 0.
std::string subRipFor(const std::vector<spokenLine>& lines, double shiftMs, double rate = 1.0);

// Some English sentences of ordinary dialogue, `count` of them (repeating after a dozen).
std::vector<std::string> dialogue(int count);

}  // namespace testutil
