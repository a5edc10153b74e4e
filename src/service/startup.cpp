#include "service/startup.h"

#include <charconv>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "access/gate.h"
#include "access/pairing.h"
#include "http/router.h"
#include "http/server.h"
#include "library/scan.h"
#include "library/watch.h"
#include "libraryindex/library_index.h"
#include "mediatools/detection.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/temporaries.h"
#include "platform/text.h"
#include "playstate/play_state.h"
#include "service/local_config.h"
#include "service/routes.h"
#include "service/server_state.h"
#include "videojobs/cache.h"
#include "videojobs/manifests.h"

namespace service {
namespace {

constexpr const char* kServiceName = "Ovenna Local Streamer";

std::string joinWithComma(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += ", ";
    joined += item;
  }
  return joined;
}

// The stored root, else the Music folder of the home folder when it exists.
std::string startupLibraryRoot(const std::string& stored) {
  if (!stored.empty()) return stored;
  const std::string home = platform::homeFolder();
  if (home.empty()) return {};
  const std::string music = platform::joinPath(home, "Music");
  return platform::isExistingFolder(music) ? music : std::string();
}

}  // namespace

std::string localLoopbackURL(const std::string& address) {
  std::string host, port;
  if (!http::splitHostPort(address, host, port) || port.empty()) port = kDefaultPort;
  return "http://127.0.0.1:" + port;
}

std::string configuredCacheRoot() {
  std::string root = platform::trimmedEnvironment("OVENNA_HELPER_CACHE_ROOT");
  if (!root.empty()) return root;
  std::string base = platform::trimSpace(platform::userCacheFolder()).empty() ? platform::temporaryFolder()
                                                                              : platform::userCacheFolder();
  return platform::joinPath(base, "Ovenna/mkv-cache");
}

std::string configuredWebRoot() {
  std::string configured = platform::trimmedEnvironment("OVENNA_WEB_ROOT");
  if (!configured.empty()) return configured;
  std::vector<std::string> candidates;
  if (const std::string program = platform::executablePath(); !program.empty()) {
    const std::string folder = platform::folderName(program);
    candidates.push_back(platform::joinPath(folder, "web"));
    candidates.push_back(platform::joinPath(folder, "../Resources/web"));
  }
  // An installed package keeps the page with the system's shared data, away from the program.
  if (const std::string shared = platform::systemDataFolder(); !shared.empty()) {
    candidates.push_back(platform::joinPath(shared, "ovenna-local-streamer/web"));
  }
  for (const std::string& root : candidates) {
    if (platform::isExistingFile(platform::joinPath(root, "index.html"))) return root;
  }
  return {};
}

std::optional<unsigned> eventLoopsFor(std::string_view text) {
  text = platform::trimSpace(text);
  unsigned loops = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), loops);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (loops < 1 || loops > kMaxEventLoops) return std::nullopt;
  return loops;
}

unsigned configuredEventLoops() {
  const std::string text = platform::trimmedEnvironment("OVENNA_EVENT_LOOPS");
  if (text.empty()) return http::ioThreadCount();
  if (const auto loops = eventLoopsFor(text)) return *loops;
  const unsigned loops = http::ioThreadCount();
  platform::logLine("Ignoring OVENNA_EVENT_LOOPS=\"" + text + "\": not a whole number from 1 to " +
                    std::to_string(kMaxEventLoops) + "; serving with " + std::to_string(loops) +
                    " event loops, one per CPU this process may use");
  return loops;
}

int runService() {
  // 1. The listener, before anything is written.
  std::string address = platform::trimmedEnvironment("OVENNA_HELPER_ADDR");
  if (address.empty()) address = std::string(kDefaultListenHost) + ":" + kDefaultPort;
  auto server = http::Server::listen(address, configuredEventLoops());
  if (!server) {
    platform::logFatal(std::string(kServiceName) + " could not start on " + address + ": " +
                       server.error().message);
  }
  platform::raiseOpenFileLimit();

  // 2. The private media cache.
  const std::string cacheRoot = configuredCacheRoot();
  if (auto made = platform::createFolders(cacheRoot, 0700); !made) {
    platform::logFatal(std::string(kServiceName) + " could not create its private media cache: " +
                       made.error().message);
  }

  // 3. The media tools. Their two "-version" runs are most of start-up and need nothing from
  // the steps between, so they run while the state and the library are made ready; the
  // tools are in the state before anything is served or written to the console. Started once
  // the listener and the cache folder are in place, so a start-up refused there runs no tool.
  std::future<mediatools::mediaToolCapabilities> detection;
  try {
    detection = std::async(std::launch::async, [] { return mediatools::detectMediaTools(); });
  } catch (const std::system_error&) {
    // No thread to spare: the tools are detected in line below.
  }

  // 4. The configuration file and the pair token. Temporary copies left by a save that a
  // crash interrupted go first: they may hold the token, and nothing else ever removes them.
  localConfig config = loadLocalConfig();
  removeStaleConfigTemporaries(config.path);
  if (config.PairToken.empty()) config.PairToken = platform::randomHex(24);

  // 5. The state.
  serverState state;
  state.cacheRoot = cacheRoot;
  state.configPath = config.path;
  state.pairToken = config.PairToken;
  state.allowedOrigins = accesscontrol::configuredAllowedOrigins();
  state.cacheLimitBytes = videojobs::configuredCacheLimitBytes();
  state.pairCode = accesscontrol::randomPairCode();
  state.savedVoiceSyncMs = videojobs::savedVoiceSyncMsFor;
  state.saveLibraryRoot = [&state](const std::string& libraryRoot) {
    return saveLocalConfig(state.configPath, libraryRoot, state.pairToken);
  };

  // The library index loads what it knew while the library is scanned.
  state.index = std::make_unique<libraryindex::libraryIndex>(
      state, platform::joinPath(state.cacheRoot, libraryindex::kDatabaseName), libraryindex::kReaderThreads);
  state.index->open();

  // 6. The library, then the configuration written back with what scanned.
  const std::string root = startupLibraryRoot(config.LibraryRoot);
  // A stored root holding a NUL names no folder (the system would see only the text before
  // it), so it counts as a root that fails to scan.
  state.watch = std::make_shared<library::libraryWatch>(state);
  if (!root.empty() && root.find('\0') == std::string::npos) {
    // The watch starts before the scan, so that nothing changed during it is missed.
    auto watch = state.watch->prepare(root);
    std::vector<std::string> leftovers;
    if (auto tracks = library::scanLibrary(root, state.savedVoiceSyncMs, watch->coverFolders(), &leftovers)) {
      // Temporary files of runs that were killed, beside the videos: nothing of this run writes
      // yet, and nothing else would ever remove them.
      for (const std::string& leftover : leftovers) platform::removeUnclaimedTemporary(leftover);
      {
        std::unique_lock lock(state.mu);
        // Nothing was there before: the list handed back is empty.
        (void)library::replaceLibraryLocked(state, root, std::move(*tracks));
      }
      state.watch->follow(std::move(watch));
    }
  }
  (void)saveLocalConfig(state.configPath, state.musicRoot, state.pairToken);

  // 7. The Voice Sync cache back within its limit before anything is served, without what
  // runs that were killed left half written.
  videojobs::removeCacheLeftovers(state.cacheRoot);
  videojobs::pruneVoiceSyncCache(state.cacheRoot, state.cacheLimitBytes, "");

  // 8. Routes and the web root.
  http::Router router;
  registerRoutes(router, state, configuredWebRoot());

  state.mediaTools = detection.valid() ? detection.get() : mediatools::detectMediaTools();

  // The library index reads tags in the background from here on; FFprobe is known now.
  state.index->start();

  // Where each track was left off, kept beside the configuration file; told of every change
  // of the list after the index.
  state.play = std::make_unique<playstate::playState>(
      state, platform::joinPath(platform::folderName(state.configPath), playstate::kDatabaseName));
  state.play->start();
  {
    std::unique_lock lock(state.mu);
    state.tracksChanged = [index = std::move(state.tracksChanged), play = state.play.get()] {
      if (index) index();
      play->noteTracksChanged();
    };
  }

  // 9. Console lines.
  const std::string loopback = localLoopbackURL(address);
  platform::logLine(std::string(kServiceName) + " listening on http://" + address);
  platform::logLine("Open this computer: " + loopback);
  platform::logLine("LAN pairing code: " + state.pairCode);
  for (const std::string& url : accesscontrol::localNetworkURLs(address)) {
    platform::logLine("Other devices: " + url + " (pairing code " + state.pairCode + ")");
  }
  platform::logLine("Browser access allowed for " + joinWithComma(state.allowedOrigins));
  if (state.mediaTools.bothAvailable()) {
    platform::logLine("MKV media tools ready: " + state.mediaTools.FFmpeg.Version + "; " +
                      state.mediaTools.FFprobe.Version);
  } else {
    platform::logLine(
        "MKV media tools unavailable; install FFmpeg and ensure ffmpeg and ffprobe are on PATH");
  }

  // 10. The browser, unless suppressed.
  if (platform::trimmedEnvironment("OVENNA_NO_BROWSER") != "1") {
    std::thread([loopback] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      platform::openInBrowser(loopback);
    }).detach();
  }

  // 11. Serve until the listener fails.
  auto served = (*server)->serve(router);
  platform::logFatal(served ? std::string("server stopped") : served.error().message);
}

}  // namespace service
