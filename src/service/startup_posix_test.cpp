// The real program, started in fresh folders: console lines, exit status, the files it writes
// and the first endpoints over a real socket.
#include "service/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/threads.h"
#include "service/local_config.h"
#include "testing/http_client.h"
#include "testing/service_process.h"
#include "testing/temp_folder.h"

namespace service {
namespace {

using testutil::ServiceOptions;
using testutil::ServiceProcess;

// The permission bits alone: the mask drops the file type and the set-id bits. A path that cannot
// be read gives 0, which equals neither 0600 nor 0700, so a missing file or folder fails the
// comparisons below instead of slipping through.
unsigned modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Byte for byte, without newline translation. A file that cannot be opened gives an empty string,
// not an error, so callers see its absence as a failed match.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The console lines without their date and time prefix; fails on a line without one.
std::vector<std::string> consoleLines(const std::string& output) {
  // Static, so the pattern is compiled once for all calls. Group 1 is the text after the prefix.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, and text after the last newline still counts as one:
  // "a\nb" gives "a" (start moves to 2), then "b" (end becomes 3, start 4, and the loop stops).
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(std::regex_match(line, match, prefix)) << line;
    // A line that does not match leaves `match` empty, and is then kept whole. The indexes of the
    // later lines therefore stay right even after a failure.
    lines.push_back(match.size() > 1 ? match[1].str() : line);
  }
  return lines;
}

ServiceOptions withEnv(std::map<std::string, std::optional<std::string>> env) {
  ServiceOptions options;
  options.env = std::move(env);
  return options;
}

TEST(Startup, FirstStartScansTheMusicFolderAndWritesItsFiles) {
  testutil::TempFolder home;
  home.write("Music/Band/Tour/01 - Opening.mp3", "abc");
  home.write("Music/Song.mp3", "abc");
  ServiceProcess service(withEnv({{"HOME", home.path()}}));
  // The last start-up line the test looks at. Once it is there, the lines before it and the files
  // can be checked without further waiting.
  ASSERT_TRUE(service.waitForOutput("MKV media tools"));

  const auto lines = consoleLines(service.output());
  // Five is the count without LAN lines: listening, open, pairing code, browser access and media
  // tools. ASSERT, because the indexes below would otherwise read past the end.
  ASSERT_GE(lines.size(), 5u);
  const std::string port = std::to_string(service.port());
  EXPECT_EQ(lines[0], "Ovenna Local Streamer listening on http://127.0.0.1:" + port);
  EXPECT_EQ(lines[1], "Open this computer: http://127.0.0.1:" + port);
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("LAN pairing code: [0-9]{6}"))) << lines[2];
  // Lines for the LAN addresses, if this machine has any, come before this one.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Browser access allowed for https://app.ovenna.example, http://localhost:*, "
                      "http://127.0.0.1:*"),
            lines.end());
  EXPECT_TRUE(lines.back().starts_with("MKV media tools")) << lines.back();

  const std::string configPath = home.at(".config/Ovenna/local-config.json");
  // A named string, since `match` keeps iterators into it and is read again after the regex call.
  const std::string config = readFile(configPath);
  std::smatch match;
  // The whole file has to match, so this pins the indentation, the order of the keys and the final
  // newline too. The token is 48 lower-case hex digits, a form the restart and damaged-file tests
  // rely on by its length.
  ASSERT_TRUE(std::regex_match(config, match,
                               std::regex("\\{\n  \"libraryRoot\": \"(.*)\",\n  \"pairToken\": \"([0-9a-f]{48})\"\n\\}\n")))
      << config;
  EXPECT_EQ(match[1].str(), home.at("Music"));
  // Owner only: the file holds the pair token. The folders, which need the execute bit to be
  // entered, get 0700.
  EXPECT_EQ(modeOf(configPath), 0600u);
  EXPECT_EQ(modeOf(home.at(".config/Ovenna")), 0700u);
  EXPECT_EQ(modeOf(home.at(".cache/Ovenna/mkv-cache")), 0700u);

  auto list = testutil::httpGet(service.url("/library/list"));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("Content-Type"), "application/json");
  // Ids are paths relative to the music folder. "Band/Tour/01 - Opening.mp3" takes artist and
  // album from its two folders and loses the "01 - " in its title; "Song.mp3" has no folders and
  // gets the fallback names. The files hold just "abc", so the media type cannot come from their
  // content.
  EXPECT_EQ(list.body,
            R"([{"id":"Band/Tour/01 - Opening.mp3","artist":"Band","album":"Tour","title":"Opening",)"
            R"("name":"Opening","objectKey":"Band/Tour/01 - Opening.mp3","file":"Band/Tour/01 - Opening.mp3",)"
            R"("mediaType":"audio","contentType":"audio/mpeg","source":"local-service"},)"
            R"({"id":"Song.mp3","artist":"Music","album":"Local Library","title":"Song","name":"Song",)"
            R"("objectKey":"Song.mp3","file":"Song.mp3","mediaType":"audio","contentType":"audio/mpeg",)"
            R"("source":"local-service"}])"
            "\n");
}

TEST(Startup, RestartKeepsTheTokenAndMakesANewCode) {
  testutil::TempFolder home;
  std::string firstToken, firstOutput;
  {
    // The inner block ends this object's life before the second service is created, so the two
    // never share the home folder at the same time.
    ServiceProcess first(withEnv({{"HOME", home.path()}}));
    first.waitForOutput("MKV media tools");
    firstOutput = first.output();
    firstToken = loadLocalConfigFrom(home.at(".config/Ovenna/local-config.json")).PairToken;
  }
  ServiceProcess second(withEnv({{"HOME", home.path()}}));
  second.waitForOutput("MKV media tools");
  EXPECT_EQ(loadLocalConfigFrom(home.at(".config/Ovenna/local-config.json")).PairToken, firstToken);
  // Without this check, two empty tokens would also compare equal and the test would pass.
  EXPECT_EQ(firstToken.size(), 48u);
}

TEST(Startup, AStoredRootThatIsGoneStartsEmptyAndIsForgotten) {
  testutil::TempFolder home, config;
  home.write("Music/fallback.mp3", "x");
  // The JSON is on one line, unlike the form the service writes, and the token is not 48 digits
  // long. The comparison below thus shows that the file was rewritten and that a stored token is
  // kept whatever its length.
  config.write("Ovenna/local-config.json",
               "{\"libraryRoot\": \"" + home.at("gone") + "\", \"pairToken\": \"keep-me\"}");
  {
    // The spaces around the folder are deliberate: they have to be trimmed.
    // "Ovenna/local-config.json" is looked up below this folder, not below HOME.
    ServiceProcess service(withEnv({{"HOME", home.path()}, {"OVENNA_CONFIG_ROOT", "  " + config.path() + " "}}));
    auto list = testutil::httpGet(service.url("/library/list"));
    EXPECT_EQ(list.status, 200);
    // Empty although Music/fallback.mp3 exists: in the run that finds its stored root gone, the
    // service does not switch to another folder by itself.
    EXPECT_EQ(list.body, "[]\n");
    // The root is now stored as empty, which is what lets the next start choose the Music folder.
    EXPECT_EQ(config.read("Ovenna/local-config.json"), encodeLocalConfig("", "keep-me"));
  }
  // The next start falls back to the Music folder.
  ServiceProcess again(withEnv({{"HOME", home.path()}, {"OVENNA_CONFIG_ROOT", config.path()}}));
  auto list = testutil::httpGet(again.url("/library/list"));
  EXPECT_NE(list.body.find("\"fallback.mp3\""), std::string::npos) << list.body;
}

TEST(Startup, ADamagedConfigurationGetsANewTokenAndTheWrittenForm) {
  testutil::TempFolder home;
  home.write(".config/Ovenna/local-config.json", "{ not json");
  ServiceProcess service(withEnv({{"HOME", home.path()}}));
  const auto config = loadLocalConfigFrom(home.at(".config/Ovenna/local-config.json"));
  EXPECT_EQ(config.PairToken.size(), 48u);
  // The root is empty because this home has no Music folder; in the first test, where one exists,
  // its path is stored instead.
  EXPECT_EQ(home.read(".config/Ovenna/local-config.json"), encodeLocalConfig("", config.PairToken));
}

// A save interrupted by a crash leaves its temporary file, which may hold the pair token.
// Start-up removes those, and only those.
TEST(Startup, TemporaryCopiesOfTheConfigurationAreRemoved) {
  testutil::TempFolder home;
  const std::string token(48, 'b');
  // A complete, valid configuration, so that the files below differ by name alone and nothing in
  // their content can decide which ones go.
  const std::string leftover = encodeLocalConfig(home.at("Music"), token);
  struct Case { const char* name; bool removed; };
  const Case cases[] = {
      {"local-config.json.part0123abcd", true},
      {"local-config.json.partffffffff", true},
      {"local-config.json.part0123ABCD", false},   // upper case: not a name the service makes
      {"local-config.json.part0123abc", false},    // seven digits
      {"local-config.json.part0123abcde", false},  // nine
      {"local-config.json.part", false},
      {"local-config.json.part0123abcg", false},
      {"other.json.part0123abcd", false},
      {"xlocal-config.json.part0123abcd", false},
  };
  for (const Case& c : cases) home.write(std::string(".config/Ovenna/") + c.name, leftover);
  // The name fits the pattern (eight hex digits), so being a folder is the one thing that keeps
  // it.
  home.makeFolder(".config/Ovenna/local-config.json.part00000000");           // a folder
  // This name fits as well; it stays because the clean-up does not descend into subfolders of the
  // configuration folder.
  home.write(".config/Ovenna/deeper/local-config.json.part0123abcd", leftover);  // another folder
  home.write(".config/Ovenna/local-config.json", encodeLocalConfig("", token));

  ServiceProcess service(withEnv({{"HOME", home.path()}}));
  // No waiting for a console line here: this clean-up has to be done by the time the service
  // counts as started.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::filesystem::exists(home.at(std::string(".config/Ovenna/") + c.name)), !c.removed);
  }
  EXPECT_TRUE(std::filesystem::is_directory(home.at(".config/Ovenna/local-config.json.part00000000")));
  EXPECT_TRUE(std::filesystem::exists(home.at(".config/Ovenna/deeper/local-config.json.part0123abcd")));
  // The real file shares its name's beginning with the leftovers, so check that it survived with
  // its token.
  EXPECT_EQ(loadLocalConfigFrom(home.at(".config/Ovenna/local-config.json")).PairToken, token);
}

// What runs that were killed left half written, in the cache and beside the videos, goes at
// start-up; names that merely resemble the service's own stay.
TEST(Startup, LeftoversOfKilledRunsAreRemoved) {
  testutil::TempFolder home;
  // Names in the cache begin with 64 lower-case hex digits. The cases below break that rule once
  // by length, with substr(1) leaving 63, and once with upper-case letters.
  const std::string digest(64, 'a');
  struct Case { std::string path; bool removed; };
  // Paths are relative to the home folder. Unlike the configuration's clean-up, the one beside the
  // videos does go into subfolders, as the "Deeper" case shows. Each kept name misses one part of
  // a pattern, so a looser pattern in the service would delete a user's file and fail here.
  const std::vector<Case> cases = {
      {".cache/Ovenna/mkv-cache/" + digest + ".sync+150.part.mp4", true},
      {".cache/Ovenna/mkv-cache/" + digest + ".sync-50.part.mp4", true},
      {".cache/Ovenna/mkv-cache/" + digest + ".audio2.sync0.part.mp4", true},
      {".cache/Ovenna/mkv-cache/" + digest + ".s1.7.part.vtt", true},
      {".cache/Ovenna/mkv-cache/" + digest + ".3.part.vtt", true},
      {".cache/Ovenna/mkv-cache/" + digest + ".sync+150.mp4", false},  // a finished preview
      {".cache/Ovenna/mkv-cache/" + digest + ".vtt", false},
      {".cache/Ovenna/mkv-cache/" + digest.substr(1) + ".sync+150.part.mp4", false},
      {".cache/Ovenna/mkv-cache/" + std::string(64, 'A') + ".sync+150.part.mp4", false},
      {".cache/Ovenna/mkv-cache/notes.part.mp4", false},
      {"Music/Films/Ep 1.ovenna.part.mp4", true},
      {"Music/Films/Ep 1.ovenna.mp4.part", true},
      {"Music/Films/Ep 1.ovenna.json.part0123abcd", true},
      {"Music/Films/Ep 1.ovenna-timing.json.part89abcdef", true},
      {"Music/Films/Ep 1.ovenna-synced.part.mp4", true},
      {"Music/Films/Ep 1.ovenna-synced.audio2.part.mp4", true},
      {"Music/Films/Ep 1.ovenna-synced.json.part00000000", true},
      {"Music/Films/Deeper/Trip.ovenna-synced.audio12.json.partffffffff", true},
      {"Music/Films/Ep 1.ovenna-timing.json.part0123ABCD", false},  // upper case
      {"Music/Films/Ep 1.ovenna-timing.json.part0123abc", false},   // seven digits
      {"Music/Films/Ep 1.ovenna-timing.json.part", false},
      {"Music/Films/Ep 1.ovenna-timing.json.partial", false},
      {"Music/Films/Ep 1.ovenna-synced.audio02.part.mp4", false},  // no track is written so
      {"Music/Films/Ep 1.ovenna-synced.audio0.part.mp4", false},
      {"Music/Films/Ep 1.OVENNA.part.mp4", false},
      {"Music/Films/Ep 1.part.mp4", false},
      {"Music/Films/.ovenna.part.mp4", false},  // no stem
      {"Music/Films/Ep 1.mkv", false},
      {"Music/Films/Ep 1.ovenna.mp4", false},
      {"Music/Films/Ep 1.ovenna.json", false},
  };
  for (const Case& c : cases) home.write(c.path, "bytes");
  ServiceProcess service(withEnv({{"HOME", home.path()}}));
  // Wait for the end of start-up, so that the files are not looked at while they are still being
  // removed.
  ASSERT_TRUE(service.waitForOutput("MKV media tools"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::filesystem::exists(home.at(c.path)), !c.removed);
  }
  // None of the service's names is listed; the user's own video is.
  const auto list = testutil::httpGet(service.url("/library/list"));
  // The search is case-sensitive, so "Ep 1.OVENNA.part.mp4", which stays on disk, does not disturb
  // it. Finished files such as "Ep 1.ovenna.mp4" also stay, yet must not be listed.
  EXPECT_EQ(list.body.find(".ovenna"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"Films/Ep 1.part.mp4\""), std::string::npos) << list.body;
}

// The threads of process `pid` that run an event loop, counted by their name.
unsigned eventLoopThreads(int pid) {
  unsigned count = 0;
  std::error_code ec;
  // Linux keeps one folder per thread here. With `ec`, a process that is already gone gives an
  // empty range and a count of 0 instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The kernel ends the name with a newline. A thread that exits between the listing and this
    // read gives an empty string and is not counted.
    if (readFile(task.path().string() + "/comm") == "http-loop\n") ++count;
  }
  return count;
}

// Waits until the service runs `expected` event loops (they start once it is listening) and
// returns how many it runs then, or after the wait.
unsigned eventLoopsOnceStarted(const ServiceProcess& service, unsigned expected) {
  // The steady clock, so that a change of the system time cannot shorten or stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  unsigned count = eventLoopThreads(service.pid());
  // Stops at the first reading that fits. A wrong number of loops costs the full ten seconds and
  // is then returned as it is, for the caller's check to report.
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = eventLoopThreads(service.pid());
  }
  // A moment more, in case further loops were still starting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Counted afresh: if 2 are expected but 3 are starting, the loop above may stop at a passing 2,
  // and this reading shows the 3.
  return eventLoopThreads(service.pid());
}

TEST(Startup, EventLoopsFollowTheCpusItMayUseUnlessTheVariableSaysOtherwise) {
  // Started as `taskset -c 0-1` would start it: two CPUs of the many this machine may have (one
  // where this test may use only one; fewer still where a CPU quota allows less).
  const unsigned cpus = std::min(2u, platform::usableCpuCount());
  struct Case {
    std::optional<std::string> variable;
    unsigned loops;
    bool ignored;
  };
  // 3 is above `cpus`, which is at most 2, so it cannot be mistaken for the default. Where `cpus`
  // is 1, the " 1 " case has the default's count too, and the missing "Ignoring" line is what
  // shows that the value was accepted.
  const Case cases[] = {
      {std::nullopt, cpus, false},
      {"3", 3, false},  // more than the CPUs, when asked
      {" 1 ", 1, false},
      {"0", cpus, true},
      {"many", cpus, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable.value_or("(unset)"));
    ServiceOptions options;
    options.cpus = 2;
    options.env["OVENNA_EVENT_LOOPS"] = c.variable;
    ServiceProcess service(options);
    EXPECT_EQ(eventLoopsOnceStarted(service, c.loops), c.loops);
    EXPECT_EQ(testutil::httpGet(service.url("/library/list")).status, 200);
    // Built for each case, since the check below works both ways: the line must appear for "0" and
    // "many" and be absent for the others. The wording keeps its plural even when `cpus` is 1.
    const std::string ignoredLine = "Ignoring OVENNA_EVENT_LOOPS=\"" + c.variable.value_or("") +
                                    "\": not a whole number from 1 to 1024; serving with " +
                                    std::to_string(cpus) + " event loops, one per CPU this process may use";
    EXPECT_EQ(service.output().find(ignoredLine) != std::string::npos, c.ignored) << service.output();
  }
}

TEST(EventLoopsFor, WholeNumbersFromOneTo1024) {
  struct Case {
    const char* text;
    std::optional<unsigned> loops;
  };
  // Both edges of the range are covered: 1 and 1024 pass, 0 and 1025 do not. A sign is refused
  // even on a number in range, as in "+2". The last text is larger than 64 bits can hold and must
  // give nullopt, not a wrapped number.
  const Case cases[] = {
      {"1", 1u},          {"8", 8u},           {" 16\t", 16u}, {"1024", 1024u},
      {"0", std::nullopt}, {"1025", std::nullopt}, {"-2", std::nullopt}, {"+2", std::nullopt},
      {"2.5", std::nullopt}, {"4 loops", std::nullopt}, {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(eventLoopsFor(c.text), c.loops);
  }
}

TEST(Startup, CacheRootFromTheEnvironmentIsUsedUnchanged) {
  testutil::TempFolder home, cache;
  // Neither "my" nor "my/cache" exists yet, so the service has to create the parent folder as
  // well.
  ServiceProcess service(withEnv({{"HOME", home.path()}, {"OVENNA_HELPER_CACHE_ROOT", cache.at("my/cache")}}));
  EXPECT_EQ(modeOf(cache.at("my/cache")), 0700u);
  // "Unchanged" means that no "Ovenna" folder is added below it, unlike OVENNA_CONFIG_ROOT, and
  // that the default cache is not created beside it.
  EXPECT_FALSE(std::filesystem::exists(cache.at("my/cache/Ovenna")));
  EXPECT_FALSE(std::filesystem::exists(home.at(".cache/Ovenna")));
}

TEST(Startup, AddressWithoutHostListensEverywhere) {
  testutil::TempFolder home;
  const int port = testutil::freePort();
  ServiceProcess service(withEnv({{"HOME", home.path()}, {"OVENNA_HELPER_ADDR", ":" + std::to_string(port)}}));
  ASSERT_TRUE(service.waitForOutput("Open this computer"));
  const auto lines = consoleLines(service.output());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Ovenna Local Streamer listening on http://:" + std::to_string(port));
  EXPECT_EQ(lines[1], "Open this computer: http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(testutil::httpGet("http://127.0.0.1:" + std::to_string(port) + "/library/list").status, 200);
}

TEST(Startup, FatalFailuresWriteNothingAndExitWithOne) {
  testutil::TempFolder scratch;
  // A folder cannot be created below a regular file, whatever rights the user has, so this case
  // fails even when the tests run as root.
  scratch.write("a-file", "x");
  struct Case {
    const char* name;
    std::string address;  // empty: a free port
    std::string cacheRoot;
    // The beginning of the line; what follows the colon is the reason and is not compared.
    const char* line;
  };
  const Case cases[] = {
      {"host without port", "127.0.0.1", "", "Ovenna Local Streamer could not start on 127.0.0.1: "},
      {"bad port", "127.0.0.1:http-ish", "", "Ovenna Local Streamer could not start on 127.0.0.1:http-ish: "},
      {"cache root under a file", "", scratch.at("a-file/cache"),
       "Ovenna Local Streamer could not create its private media cache: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case, so that the check for ".config" cannot be answered by an earlier
    // run.
    testutil::TempFolder home;
    ServiceOptions options = withEnv({{"HOME", home.path()}});
    if (!c.address.empty()) options.env["OVENNA_HELPER_ADDR"] = c.address;
    if (!c.cacheRoot.empty()) options.env["OVENNA_HELPER_CACHE_ROOT"] = c.cacheRoot;
    // These runs end before they are ready, so the constructor must not wait for that.
    options.waitUntilReady = false;
    ServiceProcess service(options);
    // Wait for the exit first, so that the output is complete when its lines are counted.
    EXPECT_EQ(service.waitForExit(), 1);
    const auto lines = consoleLines(service.output());
    // Exactly one line also fixes an order: in the cache case the address is fine, yet "listening
    // on" must not have been printed before the cache folder exists.
    ASSERT_EQ(lines.size(), 1u) << service.output();
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    // The configuration, with its new token, may be written only after both the address and the
    // cache have proved usable.
    EXPECT_FALSE(std::filesystem::exists(home.at(".config"))) << "no configuration file is written";
  }
}

TEST(Startup, ASecondServiceOnTheSamePortFailsAndTheFirstRuns) {
  testutil::TempFolder home;
  // Has to hold the port before the second one starts, hence the default wait here and none for
  // the second, which is expected to exit.
  ServiceProcess first(withEnv({{"HOME", home.path()}}));
  ServiceOptions options = withEnv({{"HOME", home.path()}, {"OVENNA_HELPER_ADDR", first.address()}});
  options.waitUntilReady = false;
  ServiceProcess second(options);
  EXPECT_EQ(second.waitForExit(), 1);
  EXPECT_NE(second.output().find("Ovenna Local Streamer could not start on " + first.address() + ": "),
            std::string::npos)
      << second.output();
  // The failed start shared the first service's home as well as its port, and must leave it
  // serving.
  EXPECT_EQ(testutil::httpGet(first.url("/library/list")).status, 200);
}

TEST(Startup, BrowserOpensUnlessSuppressedWithOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool opens;
  };
  // Just "1", with white space around it ignored, keeps the browser closed. "true" does not, and
  // neither does "0".
  const Case cases[] = {{" 1 ", false}, {"1", false}, {"true", true}, {"0", true}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testutil::TempFolder home;
    // A stand-in for the desktop's opener that records the URL it was given.
    const std::string opener = home.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" > \"$HOME/opened\"\n");
    // A script needs the execute bit to be run from the search path.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // The test's "bin" comes first in PATH, so its xdg-open is found before one installed in
    // /usr/bin.
    ServiceOptions options = withEnv({{"HOME", home.path()},
                                      {"PATH", home.at("bin") + ":/usr/bin:/bin"},
                                      {"OVENNA_NO_BROWSER", c.value ? std::optional<std::string>(c.value) : std::nullopt}});
    ServiceProcess service(options);
    // The absence of a call cannot be waited for, so both cases sleep a fixed time. Too short a
    // sleep would let the "not opened" check pass before an opener had a chance to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.opens ? 1500 : 1000));
    if (c.opens) {
      // The newline comes from the script's echo, not from the service.
      EXPECT_EQ(home.read("opened"), "http://127.0.0.1:" + std::to_string(service.port()) + "\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(home.at("opened")));
    }
  }
}

TEST(Startup, ReportsTheMediaToolsItFinds) {
  struct Case {
    const char* name;
    std::string path;
    std::regex line;
  };
  // Declared outside the loop because its path is stored in a case and compared again below. As
  // the whole of PATH, an empty folder leaves no tool to be found.
  testutil::TempFolder empty;
  // The first case needs ffmpeg and ffprobe installed in one of the listed folders; on a machine
  // without them the service prints the other line and the case fails.
  const Case cases[] = {
      {"tools on the search path", "/usr/local/bin:/usr/bin:/bin",
       std::regex("MKV media tools ready: ffmpeg version .+; ffprobe version .+")},
      {"no tools anywhere", empty.path(),
       std::regex("MKV media tools unavailable; install FFmpeg and ensure ffmpeg and ffprobe are on PATH")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempFolder home;
    ServiceProcess service(withEnv({{"HOME", home.path()}, {"PATH", c.path}}));
    ASSERT_TRUE(service.waitForOutput("MKV media tools"));
    const auto lines = consoleLines(service.output());
    EXPECT_TRUE(std::regex_match(lines.back(), c.line)) << lines.back();
    // The health reply publishes the same finding, without the tools' paths.
    const std::string health = testutil::httpGet(service.url("/health")).body;
    if (c.path == empty.path()) {
      // A prefix, because the reply goes on after "mkvReady". A tool that is missing has no
      // "version" key at all.
      EXPECT_TRUE(health.starts_with(
          R"({"mediaTools":{"ffmpeg":{"available":false},"ffprobe":{"available":false}},"mkvReady":false,)"))
          << health;
    } else {
      EXPECT_TRUE(std::regex_search(
          health, std::regex(R"(^\{"mediaTools":\{"ffmpeg":\{"available":true,"version":"ffmpeg version [^"]+"\},)"
                             R"("ffprobe":\{"available":true,"version":"ffprobe version [^"]+"\}\},"mkvReady":true,)")))
          << health;
      EXPECT_EQ(health.find("/usr/bin"), std::string::npos) << health;
    }
  }
}

TEST(Serving, RoutesMatchExactPathsOnly) {
  testutil::TempFolder home;
  ServiceProcess service(withEnv({{"HOME", home.path()}}));
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
  };
  // There is no Music folder, so the list is "[]". The method and the query make no difference,
  // but a trailing slash does. The "/" case rests on configuredWebRoot() finding nothing: a "web"
  // folder with an index.html beside the program would change its reply.
  const Case cases[] = {
      {"GET", "/library/list", 200, "[]\n"},
      {"POST", "/library/list", 200, "[]\n"},
      {"GET", "/library/list?x=1&x=2", 200, "[]\n"},
      {"GET", "/library/list/", 404, "404 page not found\n"},
      {"GET", "/library/list/more", 404, "404 page not found\n"},
      {"GET", "/nothing-here", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto reply = testutil::httpRequest({c.method, service.url(c.path), {}, {}, {}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 404) {
      // Plain text together with "nosniff" keeps a browser from treating the reply as a page.
      EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

// The Host check that keeps rebound domains out covers every path: the web root's pages and
// listings, and the 404 of a path that names nothing, with a web root or without one.
TEST(Serving, EveryPathChecksTheHost) {
  testutil::TempFolder home, web;
  web.write("index.html", "<!doctype html><title>Ovenna</title>");
  web.write("assets/app.js", "run()");
  const std::string hostNotAllowed = "request host is not allowed\n";
  for (const bool withWebRoot : {true, false}) {
    SCOPED_TRACE(withWebRoot ? "web root" : "no web root");
    std::map<std::string, std::optional<std::string>> env = {{"HOME", home.path()}};
    if (withWebRoot) env["OVENNA_WEB_ROOT"] = web.path();
    ServiceProcess service(withEnv(env));
    struct Case { const char* path; const char* host; long status; };
    // "/nothing-here" gives 403 for a foreign host and 404 for a local one, so the host is checked
    // before the path is looked up. A port in the header does not help a foreign name, and the
    // local names pass without one.
    const Case cases[] = {
        {"/", "evil.example", 403},
        {"/", "evil.example:8089", 403},
        {"/assets/", "evil.example", 403},
        {"/assets/app.js", "rebound.example", 403},
        {"/nothing-here", "evil.example", 403},
        {"/", "localhost", withWebRoot ? 200 : 404},
        {"/assets/app.js", "127.0.0.1", withWebRoot ? 200 : 404},
        {"/nothing-here", "localhost", 404},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.path) + " Host " + c.host);
      // The connection still goes to the service itself; just the header names another host, which
      // is what a browser sends after a rebound DNS name.
      auto reply = testutil::httpGet(service.url(c.path), {std::string("Host: ") + c.host});
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(reply.body, hostNotAllowed);
      }
      if (c.status == 404) {
        EXPECT_EQ(reply.body, "404 page not found\n");
      }
    }
  }
}

TEST(Serving, OversizedRequestsAreRefusedAndTheServiceGoesOn) {
  testutil::TempFolder home;
  ServiceProcess service(withEnv({{"HOME", home.path()}}));
  // 71,680 bytes in a single header.
  auto headers = testutil::httpGet(service.url("/library/list"), {"X-Big: " + std::string(70 * 1024, 'a')});
  EXPECT_EQ(headers.status, 431);
  // 1,048,577 bytes, one more than 1 MiB. The limit holds even on a path that answers a POST just
  // as it answers a GET.
  auto body = testutil::httpPost(service.url("/library/list"), std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(body.status, 413);
  EXPECT_EQ(body.body, "request body too large\n");
  EXPECT_EQ(testutil::httpGet(service.url("/library/list")).status, 200);
}

}  // namespace
}  // namespace service
