// The live form with the real FFmpeg: one run writes the prepared copy and the event playlist,
// in folders whose names the tee muxer would otherwise misread; the copy matches a run without
// the live form; the playlist is served as it grows, ends, and goes away.
#include "preparation/live.h"
#include "preparation/live_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "library/track.h"
#include "platform/files.h"
#include "platform/process.h"
#include "preparation/job.h"
#include "testing/media_clips.h"
#include "testing/temp_folder.h"
#include "videojobs/live_sessions.h"
#include "videojobs/manifests.h"
#include "videojobs/registry.h"
#include "videojobs/video_job_state.h"

namespace preparation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Characters the tee muxer's output list gives a meaning to, in a folder name.
constexpr const char* kAwkwardFolder = "Films [x] it's a|b: c=d";

// `seconds` of HEVC at `rate` frames a second with AC3 sound of the same length, at a tiny size:
// both streams convert.
std::string makeHevcMkv(const std::string& path, const std::string& rate, const std::string& seconds) {
  auto made = platform::runProcess(
      testutil::realFfmpeg(),
      {"-nostdin", "-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=" + rate + ":d=" + seconds,
       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + seconds, "-c:v", "libx265", "-x265-params",
       "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "ac3", path});
  EXPECT_TRUE(made && made->succeeded()) << (made ? made->standardError : made.error().message);
  return path;
}

// 9 s of HEVC with AC3 sound: three segments.
const std::string& convertingMkv() {
  static testutil::TempFolder folder;
  static const std::string clip = makeHevcMkv(folder.at("hevc.mkv"), "25", "9");
  return clip;
}

// What a player and the browser care about in a copy: each stream's kind, codec, picture and
// sound format and frame count, and the duration.
std::string streamsOf(const std::string& path) {
  // The compact text is compared as a whole between two copies, so one differing field of one
  // stream shows up as unequal strings.
  auto run = platform::runProcess(
      testutil::realFfprobe(),
      {"-v", "error", "-show_entries",
       "format=duration:stream=codec_type,codec_name,profile,pix_fmt,width,height,r_frame_rate,"
       "sample_rate,channels,nb_frames,duration",
       "-of", "compact", path});
  // Two failed probes would both give an empty string and compare equal; this expectation keeps
  // that from passing.
  EXPECT_TRUE(run && run->succeeded());
  return run ? run->standardOutput : "";
}

// The query is encoded and parsed again instead of being filled in directly, so a value such as
// "../index.m3u8" reaches the handler in the form a real request would give it.
http::Request liveRequest(const std::string& token, const std::string& file) {
  http::Request request;
  request.method = "GET";
  request.path = "/library/mkv/live";
  request.query = http::QueryParams::parse(http::encodeQuery({{"session", token}, {"file", file}}));
  return request;
}

std::string tokenOf(const std::string& liveUrl) {
  // Without this check an absent "session=" would make the position below wrap round to 7, and an
  // empty URL would then throw from substr instead of failing with a message.
  if (liveUrl.find("session=") == std::string::npos) {
    ADD_FAILURE() << "no session in \"" << liveUrl << "\"";
    return "";
  }
  // The 8 is the length of "session=". For "live?session=abc&file=index.m3u8" the token starts
  // after the equals sign and ends before the ampersand, giving "abc". With no ampersand the
  // length becomes huge and substr stops at the end of the text.
  const auto at = liveUrl.find("session=") + 8;
  return liveUrl.substr(at, liveUrl.find('&', at) - at);
}

// A library with the converting MKV in a folder of awkward name, a cache below another, and
// the real tools.
class LiveTest : public ::testing::Test {
 protected:
  // The cache folder's own name holds the awkward characters, so the live output path is tested
  // with them as well as the source path. The limit is 2^40 bytes, far more than these tiny clips
  // fill.
  LiveTest() {
    state_.cacheRoot = folder_.makeFolder(std::string("cache ") + kAwkwardFolder);
    state_.cacheLimitBytes = 1LL << 40;
    state_.mediaTools.FFmpeg = {true, testutil::realFfmpeg(), ""};
    state_.mediaTools.FFprobe = {true, testutil::realFfprobe(), ""};
  }

  library::track addItem(const std::string& id, const std::string& source = convertingMkv()) {
    return testsupport::libraryVideo(folder_, id, source);
  }

  std::string registerJob(const library::track& item) { return testsupport::registerPreparing(state_, item); }

  // Runs the job to its end on the calling thread, so the record copied afterwards is the final
  // one and no polling is needed. The offset is 0 throughout, matching the key made by
  // registerJob.
  videojobs::mediaPreparation prepare(const library::track& item, bool live) {
    const std::string key = registerJob(item);
    runMkvPreparation(state_, key, videojobs::preparedPathFor(item), videojobs::preparedPathFor(item), 0, item, 0,
                      live);
    return *videojobs::copyPreparation(state_, key);
  }

  // Calls the handler directly, without a socket. An empty range means no Range header at all,
  // which is how the tests tell a 200 from a 206.
  http::Response get(const std::string& token, const std::string& file, const std::string& range = {}) {
    http::Request request = liveRequest(token, file);
    if (!range.empty()) request.headers.add("Range", range);
    return liveFileHandler(state_, request);
  }

  // A reply carries its bytes either in memory or as pieces of an open file. The pieces are read
  // in order at their own offsets and joined, which gives what a client would receive for a whole
  // file or for a range.
  std::string bodyOf(const http::Response& reply) {
    if (!reply.fileBody) return reply.body;
    std::string bytes;
    for (const http::BodyPiece& piece : reply.fileBody->pieces) {
      std::string part(piece.length, '\0');
      EXPECT_TRUE(reply.fileBody->file->readAt(piece.offset, part.data(), part.size()));
      bytes += part;
    }
    return bytes;
  }

  std::vector<std::string> liveFolders() const {
    std::vector<std::string> names;
    const fs::path root = videojobs::liveFolderRootFor(state_.cacheRoot);
    // A root that was not created counts as no live folders, because iterating over a missing
    // folder would throw.
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::directory_iterator(root)) names.push_back(entry.path().filename());
    return names;
  }

  testutil::TempFolder folder_;
  videojobs::videoJobState state_;
};

// Prepares two identical sources, one with and one without the live form, so that any difference
// between the copies comes from the live output.
TEST_F(LiveTest, OneRunMakesTheSameCopyAndAnEndedPlaylist) {
  const library::track plain = addItem(std::string(kAwkwardFolder) + "/plain.mkv");
  const library::track live = addItem(std::string(kAwkwardFolder) + "/live.mkv");
  ASSERT_EQ(prepare(plain, false).Status, "ready");
  const videojobs::mediaPreparation record = prepare(live, true);
  ASSERT_EQ(record.Status, "ready") << record.Message;

  // The copy: the same streams, frames and duration as without the live form, and vouched for.
  EXPECT_EQ(streamsOf(videojobs::preparedPathFor(live)), streamsOf(videojobs::preparedPathFor(plain)));
  EXPECT_TRUE(videojobs::readPreparedManifest(live));
  // The job writes under a temporary name; finding it after "ready" would mean the finished copy
  // was not moved into place.
  EXPECT_FALSE(fs::exists(videojobs::preparedPathFor(live) + ".part.mp4"));

  // The playlist: every address points at the live endpoint, and it holds its end tag.
  ASSERT_EQ(record.LiveUrl.rfind("/library/mkv/live?session=", 0), 0u) << record.LiveUrl;
  const std::string token = tokenOf(record.LiveUrl);
  const http::Response playlist = get(token, "index.m3u8");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.headers.value("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.headers.value("Cache-Control"), "no-store");
  const std::string text = bodyOf(playlist);
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << text;
  // The address is relative: "live?session=..." resolves against /library/mkv/live, the playlist's
  // own path, and so leads back to the same endpoint.
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"live?session=" + token + "&file=init.mp4\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  for (const char* segment : {"seg00000.m4s", "seg00001.m4s", "seg00002.m4s"}) {
    // The newlines on both sides make the search match a complete playlist line, not part of a
    // longer address.
    EXPECT_NE(text.find("\nlive?session=" + token + "&file=" + segment + "\n"), std::string::npos) << segment;
  }
  // The segments' durations add up to the video's.
  double total = 0;
  // The tag "#EXTINF:" has 8 characters and stod stops at the comma, so a line "#EXTINF:3.000000,"
  // adds 3.0. Searching on from at + 1 moves past the tag just read.
  for (std::size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) {
    total += std::stod(text.substr(at + 8));
  }
  EXPECT_NEAR(total, 9.0, 0.1);

  // Segments never change: cacheable, and served with ranges.
  const http::Response segment = get(token, "seg00001.m4s");
  ASSERT_EQ(segment.status, 200);
  EXPECT_EQ(segment.headers.value("Content-Type"), "video/mp4");
  EXPECT_EQ(segment.headers.value("Cache-Control"), "private, max-age=31536000, immutable");
  const std::string whole = bodyOf(segment);
  // Both ends of a byte range are included, so 8-15 is eight bytes, the same as substr(8, 8) of
  // the whole segment.
  const http::Response part = get(token, "seg00001.m4s", "bytes=8-15");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(bodyOf(part), whole.substr(8, 8));
  EXPECT_EQ(get(token, "init.mp4").status, 200);
}

// The segments' durations, in the order the playlist lists them.
std::vector<double> segmentDurations(const std::string& playlist) {
  std::vector<double> durations;
  for (std::size_t at = playlist.find("#EXTINF:"); at != std::string::npos; at = playlist.find("#EXTINF:", at + 1)) {
    durations.push_back(std::stod(playlist.substr(at + 8)));
  }
  return durations;
}

double videoDurationOf(const std::string& path) {
  auto run = platform::runProcess(testutil::realFfprobe(), {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                             "stream=duration", "-of", "csv=p=0", path});
  EXPECT_TRUE(run && run->succeeded());
  return run ? std::stod(run->standardOutput) : 0;
}

// The segments end where the copy's picture ends, and the last one is never a sliver: a key
// frame due on the last frame (8 s and one frame at 24 fps) is not forced, so the segment
// before takes that frame; a tail of more than half a second stays a segment of its own.
TEST_F(LiveTest, LastSegmentIsNeverASliver) {
  struct Case {
    const char* rate;
    const char* seconds;
    std::size_t segments;
    double last;
  };
  const Case cases[] = {
      {"24", "8.04", 2, 4 + 1.0 / 24},  // was 4, 4 and one frame (0.041667)
      {"25", "8.04", 2, 4.04},
      {"25", "8.6", 3, 0.6},
      {"24000/1001", "10", 3, 2.002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rate) + " fps, " + c.seconds + " s");
    const std::string name = std::string("Tail/") + c.seconds + "-" + std::to_string(&c - cases) + ".mkv";
    const library::track item = addItem(name, makeHevcMkv(folder_.at(std::to_string(&c - cases) + ".mkv"), c.rate,
                                                          c.seconds));
    const videojobs::mediaPreparation record = prepare(item, true);
    ASSERT_EQ(record.Status, "ready") << record.Message;
    const std::string text = bodyOf(get(tokenOf(record.LiveUrl), "index.m3u8"));
    ASSERT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
    EXPECT_NE(text.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos) << text;
    const std::vector<double> durations = segmentDurations(text);
    ASSERT_EQ(durations.size(), c.segments) << text;
    EXPECT_NEAR(durations.back(), c.last, 0.001) << text;
    EXPECT_GE(durations.back(), kLiveShortestLastSegmentSeconds) << text;
    double total = 0;
    for (double duration : durations) {
      total += duration;
      EXPECT_LT(duration, kLiveSegmentSeconds + 0.5) << text;  // within the target duration
    }
    EXPECT_NEAR(total, videoDurationOf(videojobs::preparedPathFor(item)), 0.001) << text;
  }
}

TEST_F(LiveTest, OnlyWhatThePlaylistListsIsServed) {
  const library::track item = addItem("Show/ep.mkv");
  // The job is finished first, so a refused name is not merely one that has yet to be written.
  const videojobs::mediaPreparation record = prepare(item, true);
  ASSERT_EQ(record.Status, "ready");
  const std::string token = tokenOf(record.LiveUrl);
  struct Case {
    std::string token, file;
  };
  // The encoder's own playlist does lie in the session folder, as the growing-playlist test reads
  // it from there, so its refusal depends on the name and not on a missing file. The last two
  // cases use a good file name with a bad session.
  const Case refused[] = {
      {token, "seg00003.m4s"},       // not made
      {token, "encoder.m3u8"},       // FFmpeg's own playlist
      {token, "../index.m3u8"},
      {token, "seg0001.m4s"},        // four digits
      {token, "seg00001.m4s/"},
      {token, ""},
      {"0123456789abcdef01234567", "index.m3u8"},  // no such session
      {"", "index.m3u8"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.token + " " + c.file);
    EXPECT_EQ(get(c.token, c.file).status, 404);
  }
}

// FFmpeg's finished output, to be replayed a segment at a time into a live form's folder.
struct finishedRun {
  fs::path folder;
  std::string encoder;  // FFmpeg's own playlist

  // FFmpeg's playlist as it read once it had listed `segments` segments.
  std::string listing(int segments) const {
    std::size_t end = 0;
    for (int i = 0; i < segments; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seg%05d.m4s\n", i);
      end = encoder.find(name) + std::string_view(name).size();
    }
    return encoder.substr(0, end);
  }
  // Copies the segments, as FFmpeg would have written them before it listed them.
  void copySegmentsTo(const fs::path& to) const {
    for (const char* file : {"init.mp4", "seg00000.m4s", "seg00001.m4s", "seg00002.m4s"}) {
      fs::copy_file(folder / file, to / file);
    }
  }
};

void writeEncoder(const fs::path& folder, const std::string& text) {
  std::ofstream(folder / "encoder.m3u8.tmp") << text;
  fs::rename(folder / "encoder.m3u8.tmp", folder / "encoder.m3u8");
}

// FFmpeg's finished output replayed a segment at a time: the served playlist follows it, and
// a segment is served only once it is listed.
TEST_F(LiveTest, PlaylistGrowsThenEnds) {
  const library::track done = addItem("Show/done.mkv");
  const std::string finishedToken = tokenOf(prepare(done, true).LiveUrl);
  finishedRun run{fs::path(videojobs::liveFolderRootFor(state_.cacheRoot)) / finishedToken, ""};
  {
    std::ifstream in(run.folder / "encoder.m3u8");
    run.encoder.assign(std::istreambuf_iterator<char>(in), {});
  }

  const library::track item = addItem("Show/growing.mkv");
  const std::string key = registerJob(item);
  auto live = liveOutput::begin(state_, key, item);
  ASSERT_TRUE(live);
  const fs::path folder = live->folder();
  run.copySegmentsTo(folder);

  live->publish();  // nothing listed yet
  EXPECT_TRUE(videojobs::copyPreparation(state_, key)->LiveUrl.empty());

  writeEncoder(folder, run.listing(1));
  live->publish();
  const std::string liveUrl = videojobs::copyPreparation(state_, key)->LiveUrl;
  ASSERT_FALSE(liveUrl.empty());
  const std::string token = tokenOf(liveUrl);
  std::string text = bodyOf(get(token, "index.m3u8"));
  EXPECT_NE(text.find("file=seg00000.m4s"), std::string::npos);
  EXPECT_EQ(text.find("file=seg00001.m4s"), std::string::npos);
  EXPECT_EQ(text.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_EQ(get(token, "seg00000.m4s").status, 200);
  EXPECT_EQ(get(token, "seg00001.m4s").status, 404);

  writeEncoder(folder, run.listing(2));
  live->publish();
  text = bodyOf(get(token, "index.m3u8"));
  EXPECT_NE(text.find("file=seg00001.m4s"), std::string::npos);
  EXPECT_EQ(get(token, "seg00001.m4s").status, 200);

  writeEncoder(folder, run.encoder);
  live->finish(true);
  text = bodyOf(get(token, "index.m3u8"));
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  EXPECT_EQ(get(token, "seg00002.m4s").status, 200);
}

TEST(LiveSegmentPlan, LengthsFollowTheForcedKeyFrames) {
  struct Case {
    double seconds;
    std::vector<double> lengths;
  };
  const Case cases[] = {
      {9, {4, 4, 1}},
      {8.04, {4, 4.04}},     // no sliver of a last segment
      {8.6, {4, 4, 0.6}},
      {8.5, {4, 4.5}},
      {4.2, {4.2}},
      {3, {3}},
      {0, {}},
      {-1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    const std::vector<double> lengths = liveSegmentDurations(c.seconds);
    ASSERT_EQ(lengths.size(), c.lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) EXPECT_NEAR(lengths[i], c.lengths[i], 1e-9) << i;
  }
}

// With the duration known before FFmpeg starts, the playlist lists the whole film before any
// segment exists; a segment is served once FFmpeg lists it, waited for until then, and a
// request that waits too long gets a 503 to retry, never a segment FFmpeg has not finished.
TEST_F(LiveTest, WholeFilmListedBeforeAnySegmentExists) {
  const library::track done = addItem("Show/done.mkv");
  const videojobs::mediaPreparation finishedRecord = prepare(done, true);
  finishedRun run{fs::path(videojobs::liveFolderRootFor(state_.cacheRoot)) / tokenOf(finishedRecord.LiveUrl), ""};
  {
    std::ifstream in(run.folder / "encoder.m3u8");
    run.encoder.assign(std::istreambuf_iterator<char>(in), {});
  }
  // What the plan says is what FFmpeg makes.
  EXPECT_EQ(segmentDurations(bodyOf(get(tokenOf(finishedRecord.LiveUrl), "index.m3u8"))).size(),
            liveSegmentDurations(9).size());

  state_.liveSessions.setSegmentWait(50ms);
  const library::track item = addItem("Show/planned.mkv");
  const std::string key = registerJob(item);
  auto live = liveOutput::begin(state_, key, item);
  ASSERT_TRUE(live);
  const std::string token = fs::path(live->folder()).filename().string();
  live->planWholeFilm(9);

  std::string text = bodyOf(get(token, "index.m3u8"));
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-TARGETDURATION:4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MAP:URI=\"live?session=" + token + "&file=init.mp4\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  const std::vector<double> lengths = segmentDurations(text);
  ASSERT_EQ(lengths.size(), 3u) << text;
  EXPECT_NEAR(lengths[0] + lengths[1] + lengths[2], 9, 1e-6);
  for (const char* segment : {"seg00000.m4s", "seg00001.m4s", "seg00002.m4s"}) {
    EXPECT_NE(text.find("\nlive?session=" + token + "&file=" + segment + "\n"), std::string::npos) << segment;
  }

  // Nothing made yet: the listed files are waited for, then refused for now; past the end is
  // not there at all.
  struct Case {
    const char* file;
    int status;
  };
  for (const Case& c : {Case{"init.mp4", 503}, Case{"seg00000.m4s", 503}, Case{"seg00002.m4s", 503},
                        Case{"seg00003.m4s", 404}, Case{"seg99999.m4s", 404}}) {
    SCOPED_TRACE(c.file);
    const http::Response reply = get(token, c.file);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(reply.headers.value("Retry-After"), "2");
      EXPECT_EQ(reply.headers.value("Cache-Control"), "no-store");
    }
  }

  // FFmpeg writes every segment but lists only the first: only that one is served, and the
  // playlist readers have stays the whole film's.
  run.copySegmentsTo(live->folder());
  writeEncoder(live->folder(), run.listing(1));
  live->publish();
  EXPECT_FALSE(videojobs::copyPreparation(state_, key)->LiveUrl.empty());
  EXPECT_EQ(bodyOf(get(token, "index.m3u8")), text);
  EXPECT_EQ(get(token, "init.mp4").status, 200);
  EXPECT_EQ(get(token, "seg00000.m4s").status, 200);
  EXPECT_EQ(get(token, "seg00001.m4s").status, 503);

  // A reader waiting for the next segment gets it as soon as FFmpeg lists it.
  state_.liveSessions.setSegmentWait(60s);
  std::optional<http::Response> waited;
  std::thread reader([&] { waited = get(token, "seg00001.m4s"); });
  writeEncoder(live->folder(), run.listing(2));
  live->publish();
  reader.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 200);
  EXPECT_EQ(bodyOf(*waited), bodyOf(get(token, "seg00001.m4s")));

  // A reader waiting when the job fails is told at once the segment will never come.
  std::optional<http::Response> abandoned;
  std::thread late([&] { abandoned = get(token, "seg00002.m4s"); });
  std::this_thread::sleep_for(20ms);
  live->finish(false);
  late.join();
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(abandoned->status, 404);
}

// The job ends: readers get FFmpeg's own finished list, with each segment's exact length.
TEST_F(LiveTest, WholeFilmGivesWayToTheFinishedList) {
  const library::track item = addItem("Show/whole.mkv");
  const videojobs::mediaPreparation record = prepare(item, true);
  ASSERT_EQ(record.Status, "ready") << record.Message;
  const std::string token = tokenOf(record.LiveUrl);
  const std::string text = bodyOf(get(token, "index.m3u8"));
  EXPECT_EQ(text.find("#EXT-X-PLAYLIST-TYPE:VOD"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  EXPECT_EQ(get(token, "seg00003.m4s").status, 404);
}

TEST_F(LiveTest, FailedJobEndsThePlaylistAndRemovesItsSegments) {
  const library::track done = addItem("Show/done.mkv");
  const std::string finishedToken = tokenOf(prepare(done, true).LiveUrl);
  const fs::path finished = fs::path(videojobs::liveFolderRootFor(state_.cacheRoot)) / finishedToken;

  const library::track item = addItem("Show/failing.mkv");
  const std::string key = registerJob(item);
  auto live = liveOutput::begin(state_, key, item);
  ASSERT_TRUE(live);
  const fs::path folder = live->folder();
  // The complete encoder playlist is copied along with one segment, which is enough for a first
  // publish before the failure.
  for (const char* file : {"init.mp4", "seg00000.m4s", "encoder.m3u8"}) fs::copy_file(finished / file, folder / file);
  live->publish();
  const std::string token = tokenOf(videojobs::copyPreparation(state_, key)->LiveUrl);
  ASSERT_EQ(get(token, "seg00000.m4s").status, 200);

  live->finish(false);
  // The record loses its address, but the session still answers with a playlist. A player that is
  // already polling it gets an end tag and no segments, and so stops asking.
  EXPECT_TRUE(videojobs::copyPreparation(state_, key)->LiveUrl.empty());
  const std::string text = bodyOf(get(token, "index.m3u8"));
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  // The prefix "seg0" is common to all the segment names used here, so one search rules them all
  // out.
  EXPECT_EQ(text.find("seg0"), std::string::npos) << text;
  EXPECT_EQ(get(token, "seg00000.m4s").status, 404);
  EXPECT_EQ(get(token, "init.mp4").status, 404);
  EXPECT_FALSE(fs::exists(folder / "seg00000.m4s"));
  EXPECT_FALSE(fs::exists(folder / "init.mp4"));
}

// An ended session's files go once nobody has asked for one for the lingering time.
TEST_F(LiveTest, FilesGoAfterTheLastReader) {
  // The lingering time is set before the job runs, so the session already has it when it ends.
  state_.liveSessions.setLinger(0ms);
  const library::track item = addItem("Show/ep.mkv");
  const std::string token = tokenOf(prepare(item, true).LiveUrl);
  // Removal need not have happened by the time prepare returns, so the folder is polled for, with
  // a limit that turns a hang into a failed expectation.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!liveFolders().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(liveFolders().empty());
  EXPECT_EQ(get(token, "index.m3u8").status, 404);
  // Only the live files go; the prepared copy has to outlast its session.
  EXPECT_TRUE(fs::exists(videojobs::preparedPathFor(item)));
}

// A copied picture needs no live form: the command line stays the plain one.
TEST_F(LiveTest, RemuxNeedsNoLiveForm) {
  // The item is built by hand because addItem copies the HEVC clip, whose picture has to be
  // converted. This source holds H.264, which can be copied.
  library::track item;
  item.ID = "Show/h264.mkv";
  item.MediaType = "video";
  item.path = folder_.at("library/Show/h264.mkv");
  fs::create_directories(fs::path(item.path).parent_path());
  fs::copy_file(testutil::mediaClip(testutil::Clip::kH264Ac3Mkv), item.path);
  // The live form is asked for and the job still succeeds, with no address in the record and no
  // folder made.
  const videojobs::mediaPreparation record = prepare(item, true);
  EXPECT_EQ(record.Status, "ready");
  EXPECT_TRUE(record.LiveUrl.empty());
  EXPECT_TRUE(liveFolders().empty());
}

}  // namespace
}  // namespace preparation
