/*
 * Runs the real FFmpeg to make short test clips whose flash and beep fall on one moment, to remux
 * a clip with picture and sound moved apart, and to read both moments back from decoded output.
 * The clip makers end in runFfmpegInto(), which fails the calling test and hands back empty text
 * on error, so a caller checks the returned path before going on. Measuring decodes the file
 * twice, once for each mark, and gives a result only when both are found.
 */
#include "testing/sync_clips.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "platform/process.h"
#include "testing/media_clips.h"

namespace testutil {
namespace {

// The sound is resampled to this rate before the search, so a sample's index divided by it is a
// time in seconds whatever rate the file has.
constexpr int kSampleRate = 48000;

bool endsWith(std::string_view text, std::string_view ending) {
  return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

// The number that follows `label` in a showinfo line, or nullopt.
std::optional<double> numberAfter(std::string_view line, std::string_view label) {
  const std::size_t at = line.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  // from_chars does not skip blanks itself, so padding between the label and the number is stepped
  // over first, within the bounds of the view.
  const char* begin = line.data() + at + label.size();
  while (begin < line.data() + line.size() && *begin == ' ') ++begin;
  double value = 0;
  // Parsing stops at the first character that cannot belong to the number: after "mean:[" the text
  // "235 128 128]" gives 235, the luma.
  const auto parsed = std::from_chars(begin, line.data() + line.size(), value);
  if (parsed.ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<double> firstBrightFrame(const std::string& ffmpeg, const std::string& file) {
  std::optional<double> found;
  platform::ProcessOptions options;
  // showinfo reports through FFmpeg's log, which goes to standard error, so that stream has to be
  // joined in for onLine to see it.
  options.errorOutput = platform::ErrorOutput::kJoined;
  options.onLine = [&found](const platform::OutputLine& line) {
    // showinfo: "... n:  25 pts:  12800 pts_time:1 ... mean:[235 128 128] ..."
    auto time = numberAfter(line.text, "pts_time:");
    auto luma = numberAfter(line.text, "mean:[");
    // Both values must stand on the same line, so the time belongs to the frame whose brightness
    // was read. Testing `found` keeps the earliest bright frame when later ones are bright too.
    if (time && luma && *luma > 128 && !found) found = *time;
    // Reading goes on after the flash, so FFmpeg reaches its normal end and the exit status
    // checked below covers the whole decode.
    return platform::LineAction::kContinue;
  };
  auto run = platform::runProcess(
      ffmpeg, {"-nostdin", "-i", file, "-map", "0:v:0", "-vf", "showinfo", "-f", "null", "-"}, options);
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "ffmpeg could not decode the video of " << file;
    return std::nullopt;
  }
  return found;
}

std::optional<double> firstLoudSample(const std::string& ffmpeg, const std::string& file) {
  // first_pts=0 pads a stream that starts late with silence (and trims one that starts early),
  // so sample n is heard at n / rate.
  auto run = platform::runProcess(
      ffmpeg, {"-nostdin", "-loglevel", "error", "-i", file, "-map", "0:a:0", "-af",
               "aresample=async=1:first_pts=0", "-ac", "1", "-ar", std::to_string(kSampleRate),
               "-f", "s16le", "-"});
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "ffmpeg could not decode the audio of " << file << ": "
                  << (run ? run->standardError : run.error().message);
    return std::nullopt;
  }
  const std::string& raw = run->standardOutput;
  // Two bytes make one sample because the output is mono 16-bit; the bound drops an odd last byte
  // and copes with empty output.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    // The low byte comes first. Going through unsigned char keeps a byte above 127 from spreading
    // its sign into the high half: bytes 01 20 (hex) give 8193, just loud enough.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(
        static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8));
    // A byte offset of 96000 is sample 48000, heard at 1.0 s.
    if (std::abs(sample) > 8192) return static_cast<double>(i / 2) / kSampleRate;
  }
  return std::nullopt;
}

// Runs the real FFmpeg quietly with `arguments` and `path` last; `path`, or empty text after
// failing the calling test.
std::string runFfmpegInto(std::vector<std::string> arguments, const std::string& path) {
  const std::string ffmpeg = realFfmpeg();
  if (ffmpeg.empty()) {
    ADD_FAILURE() << "ffmpeg is not on PATH; the media tests need it";
    return {};
  }
  // These go in front because the caller's list may open with input options; -y replaces an
  // existing file without a prompt, which -nostdin would leave unanswered.
  arguments.insert(arguments.begin(), {"-nostdin", "-y", "-loglevel", "error"});
  arguments.push_back(path);
  auto run = platform::runProcess(ffmpeg, arguments);
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "ffmpeg could not make " << path << ": "
                  << (run ? run->standardError : run.error().message);
    return {};
  }
  return path;
}

// The flash-and-beep sources, then `codecs`.
std::string makeFlashBeep(const std::string& path, std::vector<std::string> codecs) {
  // The text is "1.000000", so the white box is enabled from 0.999 to 1.001 s. Frames are 0.04 s
  // apart, so only frame 25 falls inside; a mark off that grid would give no flash.
  const std::string at = std::to_string(kFlashBeepSeconds);
  std::vector<std::string> arguments = {
      "-f", "lavfi", "-i",
      "color=c=black:s=64x64:r=25:d=2,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:"
      "enable='between(t," + at + "-0.001," + at + "+0.001)'",
      "-f", "lavfi", "-i",
      // Sample-exact: the beep starts on the sample at the mark, as a sine from zero.
      "aevalsrc='if(between(t," + at + "," + at + "+0.2),0.8*sin(2*PI*1000*(t-" + at + ")),0)':"
      "s=48000:d=2",
      "-ac", "2"};
  arguments.insert(arguments.end(), codecs.begin(), codecs.end());
  return runFfmpegInto(std::move(arguments), path);
}

}  // namespace

std::string makeFlashBeepClip(const std::string& path) {
  std::vector<std::string> codecs = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
  if (endsWith(path, ".mkv")) {
    codecs.insert(codecs.end(), {"-c:a", "ac3"});
  } else {
    codecs.insert(codecs.end(), {"-c:a", "aac", "-movflags", "+faststart"});
  }
  return makeFlashBeep(path, std::move(codecs));
}

std::string makeHevcFlashBeepMkv(const std::string& path) {
  return makeFlashBeep(path, {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a",
                              "ac3"});
}

std::string delayPicture(const std::string& source, const std::string& path, double seconds) {
  // Only the size of the shift goes to FFmpeg; its sign picks the stream mapping below. -itsoffset
  // acts on the input after it, so input 0 keeps its times and input 1 is late.
  const std::string delay = std::to_string(seconds < 0 ? -seconds : seconds);
  // The input that is read with the delay gives the stream that starts later.
  std::vector<std::string> arguments = {"-i", source, "-itsoffset", delay, "-i", source};
  // With 0.25 the picture comes from the late input 1 and the sound from input 0; with -0.25 the
  // two change places.
  arguments.insert(arguments.end(), seconds < 0 ? std::initializer_list<std::string>{"-map", "0:v", "-map", "1:a"}
                                                : std::initializer_list<std::string>{"-map", "1:v", "-map", "0:a"});
  arguments.insert(arguments.end(), {"-c", "copy"});
  return runFfmpegInto(std::move(arguments), path);
}

std::optional<flashBeepTimes> measureFlashAndBeep(const std::string& file) {
  const std::string ffmpeg = realFfmpeg();
  if (ffmpeg.empty()) {
    ADD_FAILURE() << "ffmpeg is not on PATH; the media tests need it";
    return std::nullopt;
  }
  const std::optional<double> flash = firstBrightFrame(ffmpeg, file);
  const std::optional<double> beep = firstLoudSample(ffmpeg, file);
  // A failed decode also arrives here as a missing mark, so the test then shows two messages, the
  // decoder's first.
  if (!flash || !beep) {
    ADD_FAILURE() << file << ": " << (flash ? "" : "no bright frame ") << (beep ? "" : "no loud sample");
    return std::nullopt;
  }
  return flashBeepTimes{*flash, *beep};
}

}  // namespace testutil
