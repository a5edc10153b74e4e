#include "library/watch.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "library/drop_in_background.h"
#include "library/refresh.h"
#include "library/scan.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

namespace library {
namespace {

using Clock = std::chrono::steady_clock;

// More changed folders than this at once read no faster than a full scan, and are not kept.
constexpr std::size_t kMaxPendingPaths = 4096;

std::string joinRelative(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + '/' + std::string(name);
}

std::string minutesText(std::chrono::milliseconds interval) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(interval).count();
  if (minutes >= 1 && interval % std::chrono::minutes(1) == std::chrono::milliseconds(0)) {
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return std::to_string(interval.count()) + " ms";
}

}  // namespace

bool changeMatters(const platform::FolderChange& change) {
  if (change.name.empty()) return true;
  if (change.mayBeFolder) return isLibraryFolderName(change.name);
  // The prepared manifest of an MKV and the timing manifest of another video hold saved
  // timings; they are written under a temporary name and renamed into place, so only their
  // final names matter.
  return isListedFileName(change.name) || isTimingManifestName(change.name);
}

void addChange(changedPaths& paths, const platform::FolderChange& change) {
  if (change.name.empty()) {
    paths.trees.insert(change.folder);
  } else if (change.mayBeFolder) {
    paths.trees.insert(joinRelative(change.folder, change.name));
    paths.filesOf.insert(change.folder);
  } else {
    paths.filesOf.insert(change.folder);
  }
}

struct libraryWatch::run {
  std::string root;
  std::uint64_t generation = 0;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;                    // guarded by mu
  platform::FolderWatch* watch = nullptr;  // guarded by mu: the watch to wake when stopping
};

libraryWatch::libraryWatch(libraryState& state, watchSettings settings)
    : state_(state), settings_(settings) {}

libraryWatch::~libraryWatch() { stop(); }

std::unique_ptr<libraryWatch::started> libraryWatch::prepare(const std::string& root) const {
  auto prepared = std::make_unique<started>();
  prepared->root = root;
  prepared->identity = platform::rootIdentity(root);
  platform::WatchOptions options;
  options.enterFolder = isLibraryFolderName;
  options.folderLimit = settings_.folderLimit;
  // Empty: the scan that follows covers the folders as it reads them (coverFolders()).
  auto watch = platform::FolderWatch::startEmpty(root, options);
  if (watch) {
    prepared->watch = std::move(*watch);
  } else {
    prepared->failure = watch.error();
  }
  return prepared;
}

std::function<void(std::intptr_t, std::string_view)> libraryWatch::started::coverFolders() {
  if (!watch) return {};
  return [this](std::intptr_t handle, std::string_view path) {
    {
      std::lock_guard lock(mu);
      if (failed) return;
    }
    platform::Status covered = watch->watchOpenFolder(handle, path);
    if (covered) return;
    std::lock_guard lock(mu);
    if (!failed) {
      failed = true;
      failure = covered.error();
    }
  };
}

void libraryWatch::follow(std::unique_ptr<started> watch) {
  std::lock_guard order(followMu_);
  if (current_) {
    {
      std::lock_guard lock(current_->mu);
      current_->stopping = true;
      if (current_->watch != nullptr) current_->watch->wake();
    }
    current_->wake.notify_all();
    thread_.join();
    current_.reset();
  }
  if (!watch) return;
  auto current = std::make_shared<run>();
  current->root = watch->root;
  {
    std::shared_lock lock(state_.mu);
    if (state_.musicRoot != watch->root) return;
    current->generation = state_.libraryGeneration;
  }
  current->watch = watch->failed ? nullptr : watch->watch.get();
  try {
    thread_ = std::thread(&libraryWatch::runThread, this, current, std::move(watch));
  } catch (const std::system_error& error) {
    platform::logLine(std::string("Library folder changes cannot be followed: ") + error.what());
    return;
  }
  current_ = std::move(current);
}

void libraryWatch::stop() { follow(nullptr); }

watchCounts libraryWatch::counts() const {
  std::lock_guard lock(countsMu_);
  return counts_;
}

void libraryWatch::runThread(std::shared_ptr<run> current, std::unique_ptr<started> prepared) {
  run& self = *current;
  std::unique_ptr<platform::FolderWatch> watch = std::move(prepared->watch);
  // Closing the watch of a large tree keeps the system busy for a while, and follow() waits
  // for this thread in the middle of a root change: the last watch is closed on a thread of
  // its own. Declared after `watch`, so it ends first.
  struct closeInBackground {
    std::unique_ptr<platform::FolderWatch>& watch;
    ~closeInBackground() {
      if (watch) dropInBackground(std::move(watch));
    }
  } closer{watch};
  platform::Error reason = prepared->failure;
  // Some folder could not be covered: the root was a folder then, whatever stands there by the
  // time this thread runs, so the fallback is said before anything else.
  const bool coverFailed = prepared->failed;
  if (coverFailed) watch.reset();
  platform::RootIdentity identity = prepared->identity;  // the root's, as the watch last started
  prepared.reset();

  const auto stopping = [&self] {
    std::lock_guard lock(self.mu);
    return self.stopping;
  };
  // Sleeps for `interval` unless asked to stop; false when asked.
  const auto rest = [&self](std::chrono::milliseconds interval) {
    std::unique_lock lock(self.mu);
    return !self.wake.wait_for(lock, interval, [&self] { return self.stopping; });
  };
  const auto setWatch = [&](std::unique_ptr<platform::FolderWatch> next) {
    std::lock_guard lock(self.mu);
    watch = std::move(next);
    self.watch = watch.get();
  };
  const auto setWatching = [this](bool watching) {
    std::lock_guard lock(countsMu_);
    counts_.watching = watching;
  };
  // A full scan put in place of the list; false when the root could not be scanned. Each
  // refresh and scan is counted before its list can be seen, so that whoever sees the list
  // sees the count too.
  const auto scanAll = [&]() {
    auto scanned = scanLibrary(self.root, state_.savedVoiceSyncMs);
    if (!scanned) return false;
    {
      std::lock_guard lock(countsMu_);
      ++counts_.fullScans;
    }
    (void)replaceTracksIfChanged(state_, self.generation, std::move(*scanned));
    return true;
  };
  const auto rootIsFolder = [&self] {
    auto status = platform::fileStatus(self.root);
    return status && status->isFolder;
  };
  // Rests until the next rescan is due, looking at the root every rootPoll meanwhile. Ends
  // early when its path names something else than when the watch last started (the folder
  // put back in place of a link, a drive mounted on it), which may be watched now.
  enum class Rested { kStopped, kDue, kRootChanged };
  const auto restInFallback = [&] {
    const Clock::time_point due = Clock::now() + settings_.rescanInterval;
    for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
      if (!rest(std::min(settings_.rootPoll, left))) return Rested::kStopped;
      if (platform::rootIdentity(self.root) != identity) return Rested::kRootChanged;
    }
    return Rested::kDue;
  };

  enum class Mode { kWatching, kRestart, kFallback, kMissing };
  Mode mode = watch ? Mode::kWatching : Mode::kRestart;
  bool fallbackLogged = false;
  bool scanNow = false;
  bool missingLogged = false;
  if (!watch) {
    // The watch could not start before the scan: say why below, without starting it again.
    mode = coverFailed || rootIsFolder() ? Mode::kFallback : Mode::kMissing;
  }
  setWatching(mode == Mode::kWatching);

  while (!stopping()) {
    switch (mode) {
      case Mode::kWatching: {
        changedPaths pending;
        bool scanPending = false;
        Clock::time_point firstChange{};
        Clock::time_point lastRefresh = Clock::now() - settings_.refreshGap;
        // A root that is a link is watched where it leads; the link can be pointed elsewhere
        // without a notification, so it is looked at every rootPoll.
        const bool rootIsLink = identity.entry != identity.target;
        mode = Mode::kRestart;
        for (;;) {
          std::chrono::milliseconds timeout{-1};
          if (scanPending || !pending.empty()) {
            const Clock::time_point due = std::max(firstChange + settings_.settle, lastRefresh + settings_.refreshGap);
            timeout = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
          }
          if (rootIsLink && (timeout.count() < 0 || timeout > settings_.rootPoll)) timeout = settings_.rootPoll;
          auto batch = watch->wait(timeout);
          if (stopping()) return;
          if (!batch) {
            // Changes may have gone unreported since (a folder beyond the limit): scan once
            // now, then on the timer.
            reason = batch.error();
            mode = Mode::kFallback;
            scanNow = true;
            break;
          }
          // Lost notifications, or a root that went: a fresh watch and a full scan.
          if (batch->rootGone || batch->overflow) break;
          if (rootIsLink && platform::rootIdentity(self.root) != identity) break;
          for (const platform::FolderChange& change : batch->changes) {
            if (!changeMatters(change)) continue;
            if (!scanPending && pending.empty()) firstChange = Clock::now();
            addChange(pending, change);
          }
          if (pending.size() > kMaxPendingPaths) {
            pending = {};
            scanPending = true;
          }
          const Clock::time_point now = Clock::now();
          if ((scanPending || !pending.empty()) &&
              now >= std::max(firstChange + settings_.settle, lastRefresh + settings_.refreshGap)) {
            lastRefresh = now;
            if (scanPending) {
              (void)scanAll();
            } else {
              {
                std::lock_guard lock(countsMu_);
                ++counts_.refreshes;
                counts_.foldersRead += foldersToRead(pending);
              }
              (void)refreshChanged(state_, self.root, self.generation, pending);
            }
            pending = {};
            scanPending = false;
          }
        }
        setWatch(nullptr);
        setWatching(false);
        break;
      }
      case Mode::kRestart: {
        if (!rootIsFolder()) {
          mode = Mode::kMissing;
          break;
        }
        platform::WatchOptions options;
        options.enterFolder = isLibraryFolderName;
        options.folderLimit = settings_.folderLimit;
        identity = platform::rootIdentity(self.root);
        auto started = platform::FolderWatch::start(self.root, options);
        if (started) {
          setWatch(std::move(*started));
          mode = Mode::kWatching;
          if (fallbackLogged) {
            platform::logLine("Library folder " + self.root + " is watched for changes again");
            fallbackLogged = false;
          }
        } else {
          reason = started.error();
          mode = Mode::kFallback;
        }
        // The watch is in place before the scan, so nothing changed meanwhile goes unseen.
        if (!scanAll()) mode = Mode::kMissing;
        if (mode == Mode::kMissing) setWatch(nullptr);
        setWatching(mode == Mode::kWatching);
        break;
      }
      case Mode::kFallback: {
        if (!fallbackLogged) {
          platform::logLine("Library folder " + self.root + " cannot be watched for changes: " +
                            reason.message + "; it is scanned again every " +
                            minutesText(settings_.rescanInterval) + " instead");
          fallbackLogged = true;
        }
        if (!scanNow) {
          const Rested rested = restInFallback();
          if (rested == Rested::kStopped) return;
          if (rested == Rested::kRootChanged) {
            mode = Mode::kRestart;
            break;
          }
        }
        scanNow = false;
        if (!rootIsFolder() || !scanAll()) mode = Mode::kMissing;
        break;
      }
      case Mode::kMissing: {
        if (!missingLogged) {
          auto status = platform::fileStatus(self.root);
          const std::string failure = !status ? status.error().message : "root is not a directory";
          platform::logLine("Library folder " + self.root + " is unavailable, scan failed: " + failure +
                            "; its tracks are listed again when it returns");
          missingLogged = true;
          std::vector<listedTrack> gone;
          {
            std::unique_lock lock(state_.mu);
            if (state_.libraryGeneration == self.generation && !state_.tracks.empty()) {
              state_.tracks.swap(gone);
              tracksChangedLocked(state_);
            }
          }
        }
        if (!rest(settings_.rootPoll)) return;
        if (rootIsFolder()) {
          missingLogged = false;
          mode = Mode::kRestart;
        }
        break;
      }
    }
  }
}

}  // namespace library
