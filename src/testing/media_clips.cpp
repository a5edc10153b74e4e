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

struct ClipRecipe {
  const char* fileName;
  std::vector<std::string> encode;  // everything between the inputs and the output file
};

ClipRecipe recipeFor(Clip clip) {
  switch (clip) {
    case Clip::kH264AacMp4:
      return {"h264-aac.mp4",
              {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-movflags",
               "+faststart"}};
    case Clip::kH264Ac3Mkv:
      return {"h264-ac3.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-ac", "2"}};
    case Clip::kHevcEac3Mkv:
      return {"hevc-eac3.mkv",
              {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a",
               "eac3", "-ac", "6"}};
    case Clip::kH264TenBitMp4:
      return {"h264-10bit.mp4",
              {"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-c:a", "aac", "-ac", "2"}};
    case Clip::kVideoOnlyMp4:
      return {"video-only.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"}};
  }
  return {"unknown", {}};
}

std::mutex& clipMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::string writeFakeTool(const TempFolder& folder, std::string_view relative,
                          std::string_view script) {
  const std::string path = folder.write(relative, "#!/bin/sh\n" + std::string(script) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string realFfmpeg() { return platform::findProgramOnPath("ffmpeg"); }
std::string realFfprobe() { return platform::findProgramOnPath("ffprobe"); }

std::string mediaClip(Clip clip) {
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
  std::vector<std::string> arguments = {
      "-nostdin", "-y", "-loglevel", "error",
      "-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1",
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
  };
  arguments.insert(arguments.end(), recipe.encode.begin(), recipe.encode.end());
  arguments.insert(arguments.end(), {"-shortest", output});
  auto run = platform::runProcess(ffmpeg, arguments);
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "ffmpeg could not make " << recipe.fileName << ": "
                  << (run ? run->standardError : run.error().message);
    return {};
  }
  made[clip] = output;
  return output;
}

}  // namespace testutil
