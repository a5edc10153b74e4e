/*
 * Makes a film whose spoken sentences have known times, and subtitles that fit those times or miss
 * them by a chosen amount. Each sentence is spoken into a WAV by espeak-ng, measured for its loud
 * part and placed on the film's time line; one FFmpeg run then mixes all of them with background
 * noise and adds a plain picture. The measured times are returned as the film's lines, which
 * subRipFor turns into SubRip text.
 */
#include "testing/speech_clips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/files.h"
#include "platform/process.h"
#include "testing/media_clips.h"

namespace testutil {
namespace {

// The loud part of a mono 16-bit WAV espeak-ng wrote, in seconds from its start.
struct loudPart {
  // from and to bound the loud samples; length covers the whole clip, quiet ends included, and
  // decides where the next sentence can go.
  double from = 0, to = 0, length = 0;
};

std::optional<loudPart> loudPartOf(const std::string& wav) {
  auto bytes = platform::readWholeFile(wav, 64u << 20);
  if (!bytes || bytes->size() < 44) return std::nullopt;
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
  // The sample rate is stored lowest byte first: 0x22, 0x56, 0, 0 gives 22050. The cast keeps the
  // top byte's shift out of an int's sign bit.
  const std::uint32_t rate = byteAt(24) | byteAt(25) << 8 | byteAt(26) << 16 | static_cast<std::uint32_t>(byteAt(27)) << 24;
  // The samples follow the "data" chunk's header.
  const std::size_t data = bytes->find("data");
  if (rate == 0 || data == std::string::npos) return std::nullopt;
  std::size_t first = 0, last = 0, count = 0;
  bool any = false;
  // The 8 skips the chunk's name and size. Samples are two bytes each, and an odd byte at the end
  // is ignored.
  for (std::size_t i = data + 8; i + 1 < bytes->size(); i += 2, ++count) {
    const auto sample = static_cast<std::int16_t>(byteAt(i) | byteAt(i + 1) << 8);
    // About 3% of full scale, so near-silence at either end does not count as speech. A clip with
    // nothing louder gives nullopt.
    if (std::abs(sample) > 1000) {
      if (!any) first = count;
      last = count;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return loudPart{static_cast<double>(first) / rate, static_cast<double>(last) / rate, static_cast<double>(count) / rate};
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

spokenFilm makeSpokenFilm(const std::string& path, const std::vector<std::string>& sentences, bool silent) {
  spokenFilm film;
  const std::string ffmpeg = realFfmpeg();
  if (ffmpeg.empty()) {
    ADD_FAILURE() << "ffmpeg is not on PATH; the media tests need it";
    return film;
  }
  std::vector<std::string> arguments = {"-nostdin", "-y", "-loglevel", "error"};
  std::string graph;
  // Where the next clip starts, in seconds. The pause added after each clip lies between 0.7 and
  // 2.2 s: 0.7, 1.627 and 1.054 after the first three.
  double at = 1.5;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    // The WAVs are left beside the film, so its folder should be a temporary one.
    const std::string wav = path + ".line" + std::to_string(i) + ".wav";
    auto run = platform::runProcess("/usr/bin/espeak-ng", {"-v", "en", "-s", "160", "-w", wav, sentences[i]});
    const auto loud = run && run->succeeded() ? loudPartOf(wav) : std::nullopt;
    if (!loud) {
      ADD_FAILURE() << "espeak-ng could not speak \"" << sentences[i] << "\" (scripts/install-packages.sh installs it)";
      return film;
    }
    // Sentence i becomes FFmpeg's input i; the picture, added after the loop, is therefore input
    // number sentences.size().
    arguments.insert(arguments.end(), {"-i", wav});
    // The delay is rounded to whole milliseconds once, and the same value goes into the filter and
    // the reported times, so the two cannot drift apart.
    const long long delayMs = std::llround(at * 1000);
    graph += "[" + std::to_string(i) + ":a]aresample=48000,adelay=" + std::to_string(delayMs) + "|" +
             std::to_string(delayMs) + ",apad[s" + std::to_string(i) + "];";
    // A clip delayed by 1500 ms and loud from 0.05 to 1.2 s is reported as 1.55 to 2.7 s.
    film.lines.push_back({delayMs / 1000.0 + loud->from, delayMs / 1000.0 + loud->to});
    // Pauses of different lengths, so no period of them fits a wrong offset.
    at = delayMs / 1000.0 + loud->length + 0.7 + 1.5 * std::fmod(i * 0.618, 1.0);
  }
  // At least three seconds follow the last pause: at = 11.2 gives 15.
  film.seconds = std::ceil(at + 3);
  const std::string length = secondsText(film.seconds);
  // The bed: pink noise switched on and off, a gliding tone and a melody of square-ish notes
  // below the voice's band, all at once under the speech.
  graph += "anoisesrc=d=" + length + ":c=pink:seed=7:a=0.25,volume=eval=frame:"
           "volume='gt(sin(2*PI*t*0.37)*sin(2*PI*t*1.13+1)*sin(2*PI*t*2.9+2),0.1)'[noise];"
           "aevalsrc='0.15*sin(2*PI*(300+150*sin(0.7*t))*t)+0.1*sin(2*PI*(220+110*floor(mod(t*2,4)))*t)':d=" +
           length + ":s=48000[tone];";
  std::string mix = "[noise][tone]";
  for (std::size_t i = 0; i < sentences.size(); ++i) mix += "[s" + std::to_string(i) + "]";
  // apad makes the speech inputs endless, so "shortest" ends the mix with the noise and tone,
  // which last the film's length. normalize=0 keeps each input's level however many there are.
  graph += mix + "amix=inputs=" + std::to_string(sentences.size() + 2) + ":normalize=0:duration=shortest";
  // Muted only after mixing, so a silent film keeps its audio track, length and reported lines.
  if (silent) graph += ",volume=0";
  graph += ",atrim=end=" + length + "[out]";
  arguments.insert(arguments.end(), {"-f", "lavfi", "-i", "color=c=gray:s=32x32:r=5:d=" + length,
                                     "-filter_complex", graph, "-map", std::to_string(sentences.size()) + ":v",
                                     "-map", "[out]", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "ac3",
                                     "-ac", "2", path});
  auto run = platform::runProcess(ffmpeg, arguments);
  if (!run || !run->succeeded()) {
    ADD_FAILURE() << "ffmpeg could not make " << path << ": " << (run ? run->standardError : run.error().message);
    film.lines.clear();
    return film;
  }
  // Set only on success, so callers should test the path: after a failed sentence, lines may
  // already hold the earlier ones.
  film.path = path;
  return film;
}

std::string subRipFor(const std::vector<spokenLine>& lines, double shiftMs, double rate) {
  const auto stamp = [](double ms) {
    // A cue that starts before zero but ends after it is kept, starting at 0. 3723004 ms is
    // written 01:02:03,004.
    const long long total = std::llround(std::max(0.0, ms));
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld,%03lld", total / 3600000, total / 60000 % 60,
                  total / 1000 % 60, total % 1000);
    return std::string(text);
  };
  std::string srt;
  int number = 0;
  for (const spokenLine& line : lines) {
    // The rate applies before the shift: 10 s with rate 1.04 and shift -500 becomes 10400 - 500 =
    // 9900 ms.
    const double start = line.startSeconds * 1000 * rate + shiftMs;
    const double end = line.endSeconds * 1000 * rate + shiftMs;
    // Cues that would end at or before zero are dropped without using up a number, so the
    // numbering stays gapless.
    if (end <= 0) continue;
    srt += std::to_string(++number) + "\n" + stamp(start) + " --> " + stamp(end) + "\nLine " +
           std::to_string(number) + "\n\n";
  }
  return srt;
}

std::vector<std::string> dialogue(int count) {
  static const char* const kLines[] = {
      "The train leaves at nine.",
      "We have to hurry, or we will miss it.",
      "Where did you put the tickets?",
      "They were on the kitchen table this morning.",
      "Look in your coat.",
      "The left pocket, I think, next to the keys.",
      "Found them. Let us go.",
      "Did you lock the door?",
      "Of course I did, I always do.",
      "Then why is the light still on upstairs?",
      "Never mind the light.",
      "Run, the doors are closing!",
  };
  std::vector<std::string> lines;
  // Starts over after twelve: a count of 14 ends with the first two sentences again. Zero or less
  // gives an empty list.
  for (int i = 0; i < count; ++i) lines.push_back(kLines[i % 12]);
  return lines;
}

}  // namespace testutil
