/*
 * Encodes small media files with FFmpeg on demand and writes shell scripts that take the place of
 * tools. mediaClip first looks in a map of finished clips; on a miss it turns the clip's recipe
 * into an ffmpeg argument list, runs it and records the output path. The map and the temporary
 * folder are shared by the whole process, and one mutex covers them from the lookup to the end of
 * the encode. Only successful runs are recorded, so a failed clip is tried again on the next call.
 */
#include "testing/media_clips.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/process.h"
#include "testing/temp_folder.h"

namespace testutil {
namespace {

// FFmpeg reads options by position: those before an "-i" belong to that input, those after the
// last input to the output file. That is why inputs and encoding options are kept apart.
struct ClipRecipe {
  const char* fileName;
  std::vector<std::string> encode;  // everything between the inputs and the output file
  // Replaces the one-second picture and tone (and "-shortest"); names of the form
  // "{folder}/x" are files in the clips' folder.
  std::vector<std::string> inputs = {};
};

// The cue's text equals kEnglishCue, and the Japanese one below equals kJapaneseCue; change each
// pair together.
constexpr const char* kEnglishSrt =
    "1\n00:00:00,500 --> 00:00:01,500\nHello from the English track\n\n";
// The fields of the Style and Dialogue lines follow the order of the Format line above them. Times
// count hundredths of a second, so 0:00:00.50 is half a second.
constexpr const char* kJapaneseAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 384\nPlayResY: 288\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,日本語の字幕です\n";

ClipRecipe recipeFor(Clip clip) {
  switch (clip) {
    case Clip::kH264AacMp4:
      return {"h264-aac.mp4",
              {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-movflags",
               "+faststart"}};
    case Clip::kH264Ac3Mkv:
      return {"h264-ac3.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac", "2"}};
    case Clip::kHevcEac3Mkv:
      // x265 keeps a log of its own that "-loglevel" does not govern, so it is quietened
      // separately.
      return {"hevc-eac3.mkv",
              {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a",
               "eac3", "-ac", "6"}};
    case Clip::kH264TenBitMp4:
      return {"h264-10bit.mp4",
              {"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-c:a", "aac", "-ac", "2"}};
    case Clip::kVideoOnlyMp4:
      return {"video-only.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"}};
    case Clip::kTwoLanguageMkv:
      // Inputs 0 to 4 are the picture, the 440 Hz tone, the 880 Hz tone and the two subtitle
      // files. The order of the "-map" options sets the order of the output streams, so "a:0" is
      // input 1 and "a:1" is input 2. Without them FFmpeg would choose one stream of each kind.
      return {"two-languages.mkv",
              {"-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s", "-map", "4:s",
               "-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p",
               "-c:a:0", "ac3", "-ac:a:0", "6", "-c:a:1", "aac", "-ac:a:1", "1",
               "-c:s:0", "srt", "-c:s:1", "ass",
               "-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=English",
               "-metadata:s:a:1", "language=jpn", "-metadata:s:a:1", "title=Japanese",
               "-metadata:s:s:0", "language=eng", "-metadata:s:s:1", "language=jpn",
               "-disposition:a:0", "default", "-disposition:a:1", "0",
               "-disposition:s:0", "0", "-disposition:s:1", "0"},
              {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=2",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
               "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=2",
               "-i", "{folder}/english.srt", "-i", "{folder}/japanese.ass"}};
  }
  // Reached only by a value that is not one of the enumerators.
  return {"unknown", {}};
}

std::mutex& clipMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string writeFakeTool(const TempFolder& folder, std::string_view relative,
                          std::string_view script) {
  // The "#!" line makes the system run the file through /bin/sh, so `script` holds only the
  // commands.
  const std::string path = folder.write(relative, "#!/bin/sh\n" + std::string(script) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string realFfmpeg() { return platform::findProgramOnPath("ffmpeg"); }
std::string realFfprobe() { return platform::findProgramOnPath("ffprobe"); }

std::string mediaClip(Clip clip) {
  // Held while ffmpeg runs: a second thread asking for the same clip waits and then finds it in
  // the map instead of writing the same file at the same time.
  std::lock_guard lock(clipMutex());
  static TempFolder folder;
  static std::map<Clip, std::string> made;
  if (auto it = made.find(clip); it != made.end()) return it->second;

  const std::string ffmpeg = realFfmpeg();
  if (ffmpeg.empty()) {
    ADD_FAILURE() << "ffmpeg is not on PATH; the media tests need it";
    return {};
  }
  const ClipRecipe recipe = recipeFor(clip);
  const std::string output = folder.at(recipe.fileName);
  // "-nostdin" keeps ffmpeg from reading the test program's input, and "-y" lets a new try replace
  // a file left by a failed one without asking.
  std::vector<std::string> arguments = {"-nostdin", "-y", "-loglevel", "error"};
  if (recipe.inputs.empty()) {
    arguments.insert(arguments.end(),
                     {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
                      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1"});
  } else {
    (void)folder.write("english.srt", kEnglishSrt);
    (void)folder.write("japanese.ass", kJapaneseAss);
    // "{folder}/english.srt" becomes the path of that file in the clips' folder; entries such as
    // "-i" pass through unchanged.
    for (const std::string& input : recipe.inputs) {
      constexpr std::string_view kFolder = "{folder}/";
      arguments.push_back(input.starts_with(kFolder) ? folder.at(input.substr(kFolder.size())) : input);
    }
  }
  arguments.insert(arguments.end(), recipe.encode.begin(), recipe.encode.end());
  // Ends the file with the shorter of picture and tone. It is an output option, so it has to stand
  // before the output name.
  if (recipe.inputs.empty()) arguments.push_back("-shortest");
  arguments.push_back(output);
  auto run = platform::runProcess(ffmpeg, arguments);
  // `run` is false when there is no process result, and then its own error is shown; otherwise the
  // message is what ffmpeg wrote to standard error.
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "ffmpeg could not make " << recipe.fileName << ": "
                  << (run ? run->standardError : run.error().message);
    return {};
  }
  made[clip] = output;
  return output;
}

}  // namespace testutil
