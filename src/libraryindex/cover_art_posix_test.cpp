/*
 * Checks track pictures end to end, mostly through a running service. A fixture builds a small
 * music and film library with real command-line tools, starts the service on a home folder of its
 * own and asks for pictures over HTTP. Since the pictures in the library differ in size, the width
 * and height of a reply tell which source it came from. Other tests look at the refusals, the
 * caching headers, the files in the cache and images that must not be served. The last test needs
 * no service: it calls the cache's pruning directly on a folder of dummy files.
 */
#include "libraryindex/cover_art.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/process.h"
#include "testing/http_client.h"
#include "testing/media_clips.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace libraryindex {
namespace {

// Gives {0, 0} for bytes that are no JPEG, so a comparison with a real size also proves the
// format.
std::pair<int, int> jpegSize(const std::string& bytes) { return jpegFrameSize(bytes); }

// A failed ASSERT returns from this function only: the caller goes on, and the test is marked as
// failed. The message is the program's own error output when it ran, or the reason it could not be
// started.
void run(const std::string& program, const std::vector<std::string>& arguments) {
  auto ran = platform::runProcess(program, arguments);
  ASSERT_TRUE(ran && ran->succeeded()) << program << ": " << (ran ? ran->standardError : ran.error().message);
}

// A picture of `width`×`height` at `path`, in the format its extension names.
void makePicture(const std::string& path, int width, int height) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // "-y" overwrites a file already there, which lets a test replace a picture the fixture made.
  run(testutil::realFfmpeg(), {"-v", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc=s=" + std::to_string(width) + "x" + std::to_string(height), "-frames:v",
                               "1", path});
}

// A short MP3 at `path`; with `cover`, that picture embedded as its front cover by mid3v2.
void makeMp3(const std::string& path, const std::string& cover = "") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  run(testutil::realFfmpeg(), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "libmp3lame", path});
  // The fields after the file name are the description, the picture type (3 is the front cover)
  // and the MIME type, parted by colons, so `cover` must hold no colon itself.
  if (!cover.empty()) run(platform::findProgramOnPath("mid3v2"), {"--picture=" + cover + ":Front:3:image/jpeg", path});
}

// A short FLAC with `cover` imported as its front cover (PICTURE block) by metaflac.
void makeFlac(const std::string& path, const std::string& cover) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  run(testutil::realFfmpeg(), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "flac", path});
  // Given only a file name, metaflac files the picture as type 3, the front cover.
  run(platform::findProgramOnPath("metaflac"), {"--import-picture-from=" + cover, path});
}

// A short M4A with `cover` as its "covr" atom, by AtomicParsley.
void makeM4a(const std::string& path, const std::string& cover) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  run(testutil::realFfmpeg(), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "aac", path});
  // Without "--overWrite" AtomicParsley writes its result to a new file beside `path`, and the
  // track itself would stay without a cover.
  run(platform::findProgramOnPath("AtomicParsley"), {path, "--artwork", cover, "--overWrite"});
}

// One byte "M" (0x4D) makes the group 0x4D0000, whose first two digits are 19 and 16, and so
// "TQ==". The casts to unsigned char matter because picture bytes above 0x7F would be negative
// where char is signed, and their sign bits would overwrite the earlier bytes of the group.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes give four digits; one or two left at the end give two or three, then "=".
    const std::size_t digits = std::min<std::size_t>(bytes.size() - i, 3) + 1;
    for (std::size_t k = 0; k < 4; ++k) out += k < digits ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// A short Ogg Vorbis file with `cover` (width × height) as its METADATA_BLOCK_PICTURE comment,
// written by vorbiscomment.
void makeOgg(const std::string& path, const std::string& cover, int width, int height) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  run(testutil::realFfmpeg(), {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.3", "-c:a", "libvorbis", path});
  std::ifstream in(cover, std::ios::binary);
  const std::string picture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string block;
  // Appends four bytes, the highest first, as a FLAC picture block wants its numbers: 300 becomes
  // 00 00 01 2C.
  const auto number = [&](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) block += static_cast<char>((value >> shift) & 0xFF);
  };
  const std::string mime = "image/jpeg";
  number(3);  // the front cover
  number(static_cast<std::uint32_t>(mime.size()));
  block += mime;
  number(0);  // no description
  // After the width and height come the colour depth in bits and the number of palette colours, 0
  // for a picture without a palette.
  for (std::uint32_t value : {std::uint32_t(width), std::uint32_t(height), 24u, 0u}) number(value);
  number(static_cast<std::uint32_t>(picture.size()));
  block += picture;
  // The block is binary and a Vorbis comment is text, hence the base64.
  run(platform::findProgramOnPath("vorbiscomment"), {"-a", "-t", "METADATA_BLOCK_PICTURE=" + base64(block), path});
}

// Every test gets a fresh library, service and cache, so none sees pictures made by another.
class CoverArtTest : public ::testing::Test {
 protected:
  CoverArtTest() {
    makePicture(scratch_.at("embedded.jpg"), 200, 100);
    makeMp3(music_.at("Band/Album/01 - Tagged.mp3"), scratch_.at("embedded.jpg"));
    // No embedded cover here, so this track falls through to the folder's images.
    makeMp3(music_.at("Band/Album/02 - Plain.mp3"));
    makePicture(scratch_.at("flac.jpg"), 150, 100);
    makeFlac(music_.at("Band/Album/03 - Lossless.flac"), scratch_.at("flac.jpg"));
    makePicture(scratch_.at("m4a.jpg"), 120, 40);
    makeM4a(music_.at("Band/Album/04 - Store.m4a"), scratch_.at("m4a.jpg"));
    makePicture(scratch_.at("ogg.jpg"), 90, 60);
    makeOgg(music_.at("Band/Album/05 - Free.ogg"), scratch_.at("ogg.jpg"), 90, 60);
    // The upper-case extension is deliberate: names are compared in lower case, and "cover" ranks
    // before "folder".
    makePicture(music_.at("Band/Album/Cover.JPG"), 60, 120);
    makePicture(music_.at("Band/Album/folder.png"), 50, 50);
    makeMp3(music_.at("Band/Folder Only/01.mp3"));
    makePicture(music_.at("Band/Folder Only/AlbumArtSmall.webp"), 80, 40);
    makeMp3(music_.at("Band/Nothing/01.mp3"));
    makeMp3(music_.at("Band/Large/01.mp3"));
    // Large enough for the reduced JPEG decoding: for size 300, 1280 halves to 640 and then 320,
    // which still cover it, while 160 would not. The decoder thus yields 320x160, and the scaler
    // makes 300x150 of that.
    makePicture(music_.at("Band/Large/front.jpg"), 1280, 640);
    std::filesystem::create_directories(music_.at("Films/Frame"));
    std::filesystem::copy_file(testutil::mediaClip(testutil::Clip::kH264AacMp4), music_.at("Films/Clip.mp4"));
    // Matches Clip.mp4 only because both names are lower-cased, giving "clip-poster.jpg".
    makePicture(music_.at("Films/clip-POSTER.jpg"), 90, 30);
    std::filesystem::copy_file(testutil::mediaClip(testutil::Clip::kH264AacMp4), music_.at("Films/Frame/Other.mp4"));
    testutil::ServiceOptions options;
    // The service puts its cache below HOME, which is where cached() looks for it.
    options.env["HOME"] = home_.path();
    service_.emplace(options);
    choose();
  }
  // The ASSERT needs a function that returns void, so it could not stand in the constructor
  // itself. The path goes into the JSON unescaped and must hold no quote or backslash.
  void choose() {
    ASSERT_EQ(testutil::httpPost(service_->url("/library/set-root"), R"({"root":")" + music_.path() + R"("})").status,
              200);
  }
  testutil::HttpReply art(const std::string& id, const std::string& size = "300",
                          std::vector<std::string> headers = {}) {
    return testutil::httpGet(service_->url("/library/art?" + std::string("id=") + encode(id) + "&size=" + size),
                             std::move(headers));
  }
  // Escapes spaces only, which is enough for the ids used here; an id with "&", "+", "%" or "#"
  // would reach the service changed.
  static std::string encode(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
  }
  // The pictures in the service's cache.
  std::vector<std::filesystem::path> cached() {
    // The ".none" files that mark a source without a usable picture lie in the same folder and are
    // not counted.
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (entry.path().parent_path().filename() == "art" && entry.path().extension() == ".jpg") found.push_back(entry.path());
    }
    return found;
  }

  // Members are destroyed in reverse order, so the service goes before the folders it works in.
  testutil::TempFolder home_, music_, scratch_;
  std::optional<testutil::ServiceProcess> service_;
};

TEST_F(CoverArtTest, EachTrackGetsThePictureOfTheFirstPlaceThatHasOne) {
  struct Case {
    const char* id;
    const char* size;
    std::pair<int, int> expected;  // the JPEG's width and height
  };
  // The longer edge comes down to the size asked for and the other follows: 150x100 at 96 gives
  // 96x64. A picture that already fits, such as 90x60 at 96, keeps its size.
  const Case cases[] = {
      {"Band/Album/01 - Tagged.mp3", "96", {96, 48}},     // embedded 200x100 beats the folder's
      {"Band/Album/01 - Tagged.mp3", "600", {200, 100}},  // never enlarged
      {"Band/Album/03 - Lossless.flac", "96", {96, 64}},  // a FLAC PICTURE block
      {"Band/Album/04 - Store.m4a", "96", {96, 32}},      // an MP4 "covr"
      {"Band/Album/05 - Free.ogg", "96", {90, 60}},       // a Vorbis METADATA_BLOCK_PICTURE
      {"Band/Album/02 - Plain.mp3", "300", {60, 120}},    // Cover.JPG before folder.png
      {"Band/Folder Only/01.mp3", "300", {80, 40}},       // AlbumArt*.webp
      {"Band/Large/01.mp3", "300", {300, 150}},           // decoded at a quarter, then scaled
      {"Films/Clip.mp4", "300", {90, 30}},                // the video's own poster
      {"Films/Frame/Other.mp4", "300", {64, 64}},         // a frame of the video
  };
  for (const Case& one : cases) {
    const testutil::HttpReply reply = art(one.id, one.size);
    ASSERT_EQ(reply.status, 200) << one.id << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "image/jpeg") << one.id;
    EXPECT_EQ(jpegSize(reply.body), one.expected) << one.id << " at " << one.size;
  }
}

TEST_F(CoverArtTest, RefusalsNameTheirCause) {
  struct Case {
    std::string target;
    long status;
    std::string message;
  };
  // The last case has two faults, a bad size and a track without a picture; the size is checked
  // before the track is looked up, so 400 wins.
  const Case cases[] = {
      {"/library/art?id=Band/Nothing/01.mp3", 404, "no picture\n"},
      {"/library/art?id=Band/Missing.mp3", 404, "track not found\n"},
      {"/library/art?size=300", 400, "missing id\n"},
      {"/library/art?id=Band/Nothing/01.mp3&size=50", 400, "size must be 96, 300 or 600\n"},
  };
  for (const Case& one : cases) {
    const testutil::HttpReply reply = testutil::httpGet(service_->url(one.target));
    EXPECT_EQ(reply.status, one.status) << one.target;
    EXPECT_EQ(reply.body, one.message) << one.target;
  }
}

TEST_F(CoverArtTest, ASecondRequestIsTheCachedFileWithItsTag) {
  const testutil::HttpReply first = art("Band/Album/02 - Plain.mp3");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  ASSERT_TRUE(tag.size() > 2 && tag.front() == '"') << tag;
  EXPECT_EQ(first.header("Cache-Control"), "private, max-age=31536000, immutable");
  const std::vector<std::filesystem::path> files = cached();
  // One source at one size makes one file; the test rewrites that file below.
  ASSERT_EQ(files.size(), 1u);

  // What lies in the cache is what is sent: no picture is made again.
  std::string marked = first.body;
  // Goes in before the two closing bytes, so the file still ends as a JPEG does but can be told
  // from one newly made.
  marked.insert(marked.size() - 2, "cached");
  { std::ofstream(files[0], std::ios::binary | std::ios::trunc) << marked; }
  const testutil::HttpReply second = art("Band/Album/02 - Plain.mp3");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, marked);
  // The tag is derived from the source's path, size and time, not from the cached bytes, so it
  // holds although the file was altered.
  EXPECT_EQ(second.header("ETag"), tag);

  const testutil::HttpReply unchanged = art("Band/Album/02 - Plain.mp3", "300", {"If-None-Match: " + tag});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.header("ETag"), tag);

  // A new picture in place of the old one is a new source, made anew under a new tag.
  makePicture(music_.at("Band/Album/Cover.JPG"), 70, 140);
  // The rewritten image has another modification time, so the remembered entry no longer matches
  // and the new key names another cache file.
  const testutil::HttpReply changed = art("Band/Album/02 - Plain.mp3");
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("ETag"), tag);
  EXPECT_EQ(jpegSize(changed.body), std::make_pair(70, 140));
}

TEST_F(CoverArtTest, DetailsNameAVersionedPictureAddress) {
  std::string body;
  // Indexing runs on its own, so this asks up to 200 times with 50 ms between, about ten seconds
  // of waiting. If it never completes, the check below judges the last body received.
  for (int i = 0; i < 200; ++i) {
    body = testutil::httpGet(service_->url("/library/details")).body;
    if (body.find("\"complete\":true") != std::string::npos) break;
    usleep(50 * 1000);
  }
  EXPECT_NE(body.find(R"("art":"/library/art?id=Band%2FAlbum%2F01+-+Tagged.mp3\u0026v=)"), std::string::npos) << body;
}

// Pictures that are not pictures, or not the library's: no picture for that track, and the
// service goes on.
TEST_F(CoverArtTest, HostileFolderImagesGiveNoPicture) {
  const std::string outside = scratch_.at("outside.jpg");
  makePicture(outside, 40, 40);
  makeMp3(music_.at("Bad/Text/01.mp3"));
  music_.write("Bad/Text/cover.jpg", "this is not a picture at all");
  makeMp3(music_.at("Bad/Fifo/01.mp3"));
  // Opening a FIFO to read waits for a writer, and there is none: the service has to pass it over
  // by its type, or the request would hang.
  ASSERT_EQ(mkfifo(music_.at("Bad/Fifo/cover.jpg").c_str(), 0600), 0);
  makeMp3(music_.at("Bad/Link/01.mp3"));
  std::filesystem::create_symlink(outside, music_.at("Bad/Link/cover.jpg"));
  // A tag whose picture is 50 MB of noise.
  makeMp3(music_.at("Bad/Huge/01.mp3"));
  {
    // The stream's scope ends before mid3v2 runs, so the whole file is flushed by then. Each block
    // opens with a JPEG's first two bytes, so the noise at least starts like a picture.
    std::ofstream noise(scratch_.at("noise.jpg"), std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    block[0] = static_cast<char>(0xFF);
    block[1] = static_cast<char>(0xD8);
    for (int i = 0; i < 50; ++i) noise << block;
  }
  run(platform::findProgramOnPath("mid3v2"), {"--picture=" + scratch_.at("noise.jpg") + ":Front:3:image/jpeg", music_.at("Bad/Huge/01.mp3")});
  // A link inside the library is followed.
  makeMp3(music_.at("Bad/Inside/01.mp3"));
  // The link's target lies below the music root, unlike the one above.
  std::filesystem::create_symlink(music_.at("Band/Album/folder.png"), music_.at("Bad/Inside/folder.png"));
  choose();

  // The FIFO and the outward link never become sources, while the text file does and fails in
  // FFmpeg; the reply must be the same.
  for (const char* id : {"Bad/Text/01.mp3", "Bad/Fifo/01.mp3", "Bad/Link/01.mp3", "Bad/Huge/01.mp3"}) {
    const testutil::HttpReply reply = art(id);
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body, "no picture\n") << id;
  }
  const testutil::HttpReply inside = art("Bad/Inside/01.mp3");
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(jpegSize(inside.body), std::make_pair(50, 50));
  // Nothing half made is left in the cache.
  for (const auto& file : cached()) {
    // The picture just made for Bad/Inside ensures there is a file to check. A file cut short
    // could still have its frame header, so the end marker is checked too.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(jpegSize(bytes), std::make_pair(0, 0)) << file;
    EXPECT_TRUE(bytes.ends_with("\xFF\xD9")) << file;
  }
  EXPECT_EQ(art("Band/Album/02 - Plain.mp3").status, 200) << "the service goes on";
}

}  // namespace
}  // namespace libraryindex

namespace libraryindex {
namespace {

TEST(CoverArtFolder, TheOldestPicturesGoOnceTheFolderHoldsMoreThanItsShare) {
  testutil::TempFolder cache;
  // Pruning starts above 1,000 bytes and stops at 1000 / 10 * 9 = 900.
  coverArt art(1000);
  const std::string folder = cache.makeFolder("art");
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(cache.write("art/" + std::to_string(i) + ".jpg", std::string(300, 'x')));
    // Each file older than the next, whatever the clock's resolution.
    const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10 - i);
    std::filesystem::last_write_time(paths.back(), when);
    // The file must be written and dated before this call, which may list the folder and sorts by
    // modification time. The fourth call counts 1,200 bytes and removes file 0, leaving 900; the
    // fifth reaches 1,200 again and removes file 1.
    art.noteWritten(folder, 300);
  }
  // 1,500 bytes were written; the oldest went until 900 at most were left.
  EXPECT_FALSE(std::filesystem::exists(paths[0]));
  EXPECT_FALSE(std::filesystem::exists(paths[1]));
  EXPECT_TRUE(std::filesystem::exists(paths[2]));
  EXPECT_TRUE(std::filesystem::exists(paths[3]));
  EXPECT_TRUE(std::filesystem::exists(paths[4]));
}

}  // namespace
}  // namespace libraryindex
