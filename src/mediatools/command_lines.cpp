/*
 * Builds the argument lists for FFmpeg and FFprobe; no program is started here and no state is
 * kept between calls. The FFprobe queries about a file are fixed lists that end in its path.
 * FFmpeg reads its command line by position: an input or output option applies to the next file
 * named after it, so the order in which the pieces are appended is part of their meaning. Commands
 * that write an MP4 name the part file as output, not the target itself, and leave the renaming to
 * the caller.
 */
#include "mediatools/command_lines.h"

#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/paths.h"

namespace mediatools {
namespace {

// These are output options, so they must come after the last "-i" and before the output path. A
// copied stream is not decoded, which is why the quality and timing options appear only in the
// other branch.
void appendVideoCodec(std::vector<std::string>& args, const transcodePlan& plan) {
  if (plan.VideoCompatible) {
    args.insert(args.end(), {"-c:v", "copy"});
  } else {
    // Each converted frame keeps its own time. By default FFmpeg counts an encoder's time in
    // frames from the file's start, which moves a picture that starts between two frames (an
    // MKV's video often starts a few milliseconds after its sound) by up to half a frame
    // against the sound, and fills the gap with a repeated frame.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                             "-fps_mode", "vfr", "-enc_time_base:v", "1/90000"});
  }
}

void appendAudioCodec(std::vector<std::string>& args, const transcodePlan& plan) {
  if (plan.AudioCompatible) {
    args.insert(args.end(), {"-c:a", "copy"});
  } else {
    // "-ac" fixes the channel count: a source with more channels is mixed down, and a mono one
    // becomes stereo too.
    args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k", "-ac", "2"});
  }
}

// Two inputs: the first gives the video, the second, shifted, the audio (its audio stream
// `audioTrack`). `codecs` fills the place between the stream maps and the metadata option.
template <typename Codecs>
std::vector<std::string> shiftedCopyArguments(std::string_view videoSource, std::string_view audioSource,
                                              int audioTrack, std::string_view target, int voiceSyncMs,
                                              Codecs codecs) {
  std::vector<std::string> args = {"-y", "-i", mediaPathArgument(videoSource)};
  // The shift has to stand between the two inputs. It then applies to the second "-i" only; before
  // the first one it would move the picture, and after the second it would be taken as an output
  // option.
  for (std::string& shift : shiftArguments(voiceSyncMs)) args.push_back(std::move(shift));
  // The first track may be missing (a video without sound); a chosen other track was looked up
  // before, and its absence must fail the run instead of giving a silent copy.
  args.insert(args.end(), {"-i", mediaPathArgument(audioSource), "-map", "0:v:0", "-map",
                           audioTrack == 0 ? std::string("1:a:0?") : "1:a:" + std::to_string(audioTrack)});
  codecs(args);
  // Tags of the inputs are not carried over, and the MP4 index is moved to the front so that a
  // player can start before it has the whole file.
  args.insert(args.end(), {"-map_metadata", "-1", "-movflags", "+faststart",
                           mediaPathArgument(partPathFor(target))});
  return args;
}

}  // namespace

std::string mediaPathArgument(std::string_view path) {
  auto absolute = platform::absolutePath(path);
  if (absolute) return *absolute;
  return "./" + platform::cleanPath(path);
}

std::string partPathFor(std::string_view target) {
  constexpr std::string_view kMp4 = ".mp4";
  // The length is tested first: for a name shorter than the ending the subtraction would wrap
  // round and substr would throw.
  if (target.size() >= kMp4.size() && target.substr(target.size() - kMp4.size()) == kMp4) {
    target.remove_suffix(kMp4.size());
  }
  // The name must still end in ".mp4", because FFmpeg picks the container from it: the commands
  // that use this path give no "-f".
  return std::string(target) + ".part.mp4";
}

std::vector<std::string> shiftArguments(int voiceSyncMs) {
  // Widened before the sign is dropped, since the lowest int has no positive counterpart in int.
  // For -1500 the magnitude is 1500, split into 1 and 500 and printed as "1.500".
  const long long magnitude = std::llabs(static_cast<long long>(voiceSyncMs));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%lld.%03lld", magnitude / 1000, magnitude % 1000);
  // A positive offset makes the sound later by moving its timestamps. Otherwise the start of the
  // sound is skipped, so what follows is heard earlier; 0 skips nothing.
  return {voiceSyncMs > 0 ? "-itsoffset" : "-ss", seconds};
}

std::vector<std::string> versionArguments() { return {"-version"}; }

std::vector<std::string> durationArguments(std::string_view file) {
  return {"-v", "error", "-show_entries", "format=duration", "-of",
          "default=noprint_wrappers=1:nokey=1", mediaPathArgument(file)};
}

std::vector<std::string> videoStartArguments(std::string_view file) {
  return {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=start_time:format=start_time", "-of",
          "default=noprint_wrappers=1:nokey=1", mediaPathArgument(file)};
}

std::vector<std::string> streamArguments(std::string_view file) {
  return {"-v",   "error", "-show_entries", "stream=codec_type,codec_name,pix_fmt,channels",
          "-of",  "json",  mediaPathArgument(file)};
}

std::vector<std::string> mediaFactArguments(std::string_view file) {
  return {"-v", "error", "-show_entries",
          "format=duration,bit_rate:stream=codec_type,codec_name,width,height,sample_rate,channels",
          "-of", "json", mediaPathArgument(file)};
}

std::vector<std::string> streamDetailArguments(std::string_view file) {
  return {"-v", "error", "-show_entries",
          "stream=index,codec_type,codec_name,channels:stream_tags=language,title:"
          "stream_disposition=default",
          "-of", "json", mediaPathArgument(file)};
}

std::vector<std::string> transcodeArguments(std::string_view source, std::string_view target,
                                            const transcodePlan& plan) {
  // The video map has no "?", so a source without video fails the run, while one without sound is
  // still converted.
  std::vector<std::string> args = {"-y",   "-i",    mediaPathArgument(source),
                                   "-map", "0:v:0", "-map",
                                   "0:a:0?"};
  appendVideoCodec(args, plan);
  appendAudioCodec(args, plan);
  args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats",
                           mediaPathArgument(partPathFor(target))});
  return args;
}

std::vector<std::string> voiceSyncVariantArguments(std::string_view source,
                                                   std::string_view target, int voiceSyncMs) {
  // The same file is opened twice because a shift applies to a whole input: one reading supplies
  // the picture unshifted, the other the sound.
  return shiftedCopyArguments(source, source, 0, target, voiceSyncMs, [](std::vector<std::string>& args) {
    args.insert(args.end(), {"-c", "copy"});
  });
}

std::vector<std::string> correctedCopyArguments(std::string_view source, std::string_view target,
                                                int voiceSyncMs, const transcodePlan& plan) {
  return correctedCopyArguments(source, source, 0, target, voiceSyncMs, plan);
}

std::vector<std::string> correctedCopyArguments(std::string_view videoSource,
                                                std::string_view audioSource, int audioTrack,
                                                std::string_view target, int voiceSyncMs,
                                                const transcodePlan& plan) {
  // Capturing `plan` by reference is enough, as the callback runs before this call returns.
  return shiftedCopyArguments(videoSource, audioSource, audioTrack, target, voiceSyncMs,
                              [&](std::vector<std::string>& args) {
                                appendVideoCodec(args, plan);
                                appendAudioCodec(args, plan);
                              });
}

// Opens `file` once per start, so window i is input i, and joins the windows in a filter graph.
// For two starts and track 1 the graph reads
// "[0:a:1]...[w0];[1:a:1]...[w1];[w0][w1]concat=n=2:v=0:a=1[out]".
std::vector<std::string> soundWindowArguments(std::string_view file, int track, const std::vector<double>& starts,
                                              double lengthSeconds, int sampleRate) {
  std::vector<std::string> args = {"-v", "error", "-nostdin"};
  const std::string input = mediaPathArgument(file);
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", lengthSeconds);
  // Copied out of the buffer, which the loop below reuses for each start.
  const std::string length = number;
  // Rounded to the nearest whole sample: 2.5 seconds at 8000 gives 20000. As each window has
  // exactly this many samples, a reader can find window i at sample i * 20000.
  const long long samples = static_cast<long long>(lengthSeconds * sampleRate + 0.5);
  std::string graph;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::snprintf(number, sizeof number, "%.3f", starts[i]);
    args.insert(args.end(), {"-ss", number, "-t", length, "-i", input});
    // Resampling comes first because the two counts after it are in samples of the target rate.
    // Padding then fills a window that runs past the end of the sound, and trimming removes any
    // surplus.
    graph += "[" + std::to_string(i) + ":a:" + std::to_string(track) + "]aformat=sample_fmts=s16:sample_rates=" +
             std::to_string(sampleRate) + ":channel_layouts=mono,apad=whole_len=" + std::to_string(samples) +
             ",atrim=end_sample=" + std::to_string(samples) + "[w" + std::to_string(i) + "];";
  }
  for (std::size_t i = 0; i < starts.size(); ++i) graph += "[w" + std::to_string(i) + "]";
  graph += "concat=n=" + std::to_string(starts.size()) + ":v=0:a=1[out]";
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[out]", "-f", "s16le", "-c:a", "pcm_s16le", "pipe:1"});
  return args;
}

std::vector<std::string> webVttArguments(std::string_view source, std::string_view characterEncoding,
                                         const std::vector<webVttOutput>& outputs, bool fromVideo) {
  std::vector<std::string> args = {"-y"};
  // An input option, so it has to precede "-i".
  if (!characterEncoding.empty()) args.insert(args.end(), {"-sub_charenc", std::string(characterEncoding)});
  args.insert(args.end(), {"-i", mediaPathArgument(source), "-progress", "pipe:1", "-nostats"});
  // Codec, format and map options hold for one output file only and are therefore repeated for
  // each. These files are written directly under the given path, without a part name.
  for (const webVttOutput& output : outputs) {
    args.insert(args.end(), {"-map", "0:s:" + std::to_string(output.stream), "-c:s", "webvtt", "-f", "webvtt",
                             mediaPathArgument(output.path)});
  }
  // One more output, after the subtitle files. The "?" marks let an input without a picture or
  // without sound pass.
  if (fromVideo) args.insert(args.end(), {"-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "null", "-"});
  return args;
}

}  // namespace mediatools
