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

platform::WatchOptions watchOptions(const watchSettings& settings) {
  platform::WatchOptions options;
  options.enterFolder = isLibraryFolderName;
  options.folderLimit = settings.folderLimit;
  return options;
}

// The changes a refresh is still to read, and when the next refresh is due.
struct pendingChanges {
  changedPaths paths;
  bool scan = false;  // too many folders to read one by one: a full scan instead
  Clock::time_point firstChange{};
  Clock::time_point lastRefresh;

  bool any() const { return scan || !paths.empty(); }
  Clock::time_point due(const watchSettings& settings) const {
    return std::max(firstChange + settings.settle, lastRefresh + settings.refreshGap);
  }
};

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
  // Empty: the scan that follows covers the folders as it reads them (coverFolders()).
  auto watch = platform::FolderWatch::startEmpty(root, watchOptions(settings_));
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

// One run of the watch on one root, in one of four modes, each a function that returns the
// mode to go on in:
// - watching: notifications arrive; the folders they name are read again, at most once per
//   refreshGap and settle after the first change; a lost notification or a root that went
//   starts the watch again, a failure (the limit) falls back to scans;
// - restart: a fresh watch and a full scan;
// - fallback: the root cannot be watched and is scanned every rescanInterval, looked at every
//   rootPoll for a change that may let it be watched;
// - missing: the root is not a folder; the list is emptied once, and the root looked at every
//   rootPoll until it returns.
class libraryWatch::follower {
 public:
  follower(libraryWatch& owner, run& self, std::unique_ptr<started> prepared);
  // Closing the watch of a large tree keeps the system busy for a while, and follow() waits
  // for this thread in the middle of a root change: the last watch is closed on a thread of
  // its own.
  ~follower() {
    if (watch_) dropInBackground(std::move(watch_));
  }
  follower(const follower&) = delete;
  follower& operator=(const follower&) = delete;

  // Runs the modes until asked to stop.
  void loop();

 private:
  enum class Mode { kWatching, kRestart, kFallback, kMissing, kStopped };
  enum class Rested { kStopped, kDue, kRootChanged };

  Mode watching();
  Mode restart();
  Mode fallback();
  Mode missing();

  std::chrono::milliseconds waitTimeout(const pendingChanges& pending, bool rootIsLink) const;
  static void collect(pendingChanges& pending, const std::vector<platform::FolderChange>& changes);
  void refreshIfDue(pendingChanges& pending);
  Rested restInFallback();

  bool stopping() const;
  bool rest(std::chrono::milliseconds interval);
  void setWatch(std::unique_ptr<platform::FolderWatch> next);
  void setWatching(bool watching);
  bool scanAll();
  bool rootIsFolder() const;

  libraryWatch& owner_;
  const watchSettings& settings_;
  run& self_;
  std::unique_ptr<platform::FolderWatch> watch_;
  platform::Error reason_;  // why the root cannot be watched, for the fallback's line
  platform::RootIdentity identity_;  // the root's, as the watch last started
  Mode mode_ = Mode::kWatching;
  bool fallbackLogged_ = false;
  bool scanNow_ = false;  // the fallback scans at once, before it rests
  bool missingLogged_ = false;
};

libraryWatch::follower::follower(libraryWatch& owner, run& self, std::unique_ptr<started> prepared)
    : owner_(owner),
      settings_(owner.settings_),
      self_(self),
      watch_(std::move(prepared->watch)),
      reason_(prepared->failure),
      identity_(prepared->identity) {
  // Some folder could not be covered: the root was a folder then, whatever stands there by the
  // time this thread runs, so the fallback is said before anything else.
  const bool coverFailed = prepared->failed;
  if (coverFailed) watch_.reset();
  prepared.reset();
  if (!watch_) {
    // The watch could not start before the scan: say why, without starting it again.
    mode_ = coverFailed || rootIsFolder() ? Mode::kFallback : Mode::kMissing;
  }
  setWatching(mode_ == Mode::kWatching);
}

void libraryWatch::follower::loop() {
  while (mode_ != Mode::kStopped && !stopping()) {
    switch (mode_) {
      case Mode::kWatching: mode_ = watching(); break;
      case Mode::kRestart: mode_ = restart(); break;
      case Mode::kFallback: mode_ = fallback(); break;
      case Mode::kMissing: mode_ = missing(); break;
      case Mode::kStopped: break;
    }
  }
}

libraryWatch::follower::Mode libraryWatch::follower::watching() {
  pendingChanges pending;
  pending.lastRefresh = Clock::now() - settings_.refreshGap;
  // A root that is a link is watched where it leads; the link can be pointed elsewhere
  // without a notification, so it is looked at every rootPoll.
  const bool rootIsLink = identity_.entry != identity_.target;
  Mode next = Mode::kRestart;
  for (;;) {
    auto batch = watch_->wait(waitTimeout(pending, rootIsLink));
    if (stopping()) return Mode::kStopped;
    if (!batch) {
      // Changes may have gone unreported since (a folder beyond the limit): scan once now,
      // then on the timer.
      reason_ = batch.error();
      next = Mode::kFallback;
      scanNow_ = true;
      break;
    }
    // Lost notifications, or a root that went: a fresh watch and a full scan.
    if (batch->rootGone || batch->overflow) break;
    if (rootIsLink && platform::rootIdentity(self_.root) != identity_) break;
    collect(pending, batch->changes);
    refreshIfDue(pending);
  }
  setWatch(nullptr);
  setWatching(false);
  return next;
}

// How long to wait for notifications: until the pending refresh is due, at most rootPoll for a
// root that is a link, else for ever (-1).
std::chrono::milliseconds libraryWatch::follower::waitTimeout(const pendingChanges& pending,
                                                              bool rootIsLink) const {
  std::chrono::milliseconds timeout{-1};
  if (pending.any()) {
    timeout = std::max(std::chrono::milliseconds(0),
                       std::chrono::ceil<std::chrono::milliseconds>(pending.due(settings_) - Clock::now()));
  }
  if (rootIsLink && (timeout.count() < 0 || timeout > settings_.rootPoll)) timeout = settings_.rootPoll;
  return timeout;
}

void libraryWatch::follower::collect(pendingChanges& pending,
                                     const std::vector<platform::FolderChange>& changes) {
  for (const platform::FolderChange& change : changes) {
    if (!changeMatters(change)) continue;
    if (!pending.any()) pending.firstChange = Clock::now();
    addChange(pending.paths, change);
  }
  if (pending.paths.size() > kMaxPendingPaths) {
    pending.paths = {};
    pending.scan = true;
  }
}

// Each refresh and scan is counted before its list can be seen, so that whoever sees the list
// sees the count too.
void libraryWatch::follower::refreshIfDue(pendingChanges& pending) {
  const Clock::time_point now = Clock::now();
  if (!pending.any() || now < pending.due(settings_)) return;
  pending.lastRefresh = now;
  if (pending.scan) {
    (void)scanAll();
  } else {
    {
      std::lock_guard lock(owner_.countsMu_);
      ++owner_.counts_.refreshes;
      owner_.counts_.foldersRead += foldersToRead(pending.paths);
    }
    (void)refreshChanged(owner_.state_, self_.root, self_.generation, pending.paths);
  }
  pending.paths = {};
  pending.scan = false;
}

libraryWatch::follower::Mode libraryWatch::follower::restart() {
  if (!rootIsFolder()) return Mode::kMissing;
  identity_ = platform::rootIdentity(self_.root);
  auto started = platform::FolderWatch::start(self_.root, watchOptions(settings_));
  Mode next = Mode::kWatching;
  if (started) {
    setWatch(std::move(*started));
    if (fallbackLogged_) {
      platform::logLine("Library folder " + self_.root + " is watched for changes again");
      fallbackLogged_ = false;
    }
  } else {
    reason_ = started.error();
    next = Mode::kFallback;
  }
  // The watch is in place before the scan, so nothing changed meanwhile goes unseen.
  if (!scanAll()) next = Mode::kMissing;
  if (next == Mode::kMissing) setWatch(nullptr);
  setWatching(next == Mode::kWatching);
  return next;
}

libraryWatch::follower::Mode libraryWatch::follower::fallback() {
  if (!fallbackLogged_) {
    platform::logLine("Library folder " + self_.root + " cannot be watched for changes: " +
                      reason_.message + "; it is scanned again every " +
                      minutesText(settings_.rescanInterval) + " instead");
    fallbackLogged_ = true;
  }
  if (!scanNow_) {
    const Rested rested = restInFallback();
    if (rested == Rested::kStopped) return Mode::kStopped;
    if (rested == Rested::kRootChanged) return Mode::kRestart;
  }
  scanNow_ = false;
  if (!rootIsFolder() || !scanAll()) return Mode::kMissing;
  return Mode::kFallback;
}

// Rests until the next rescan is due, looking at the root every rootPoll meanwhile. Ends early
// when its path names something else than when the watch last started (the folder put back in
// place of a link, a drive mounted on it), which may be watched now.
libraryWatch::follower::Rested libraryWatch::follower::restInFallback() {
  const Clock::time_point due = Clock::now() + settings_.rescanInterval;
  for (Clock::time_point now = Clock::now(); now < due; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    if (!rest(std::min(settings_.rootPoll, left))) return Rested::kStopped;
    if (platform::rootIdentity(self_.root) != identity_) return Rested::kRootChanged;
  }
  return Rested::kDue;
}

libraryWatch::follower::Mode libraryWatch::follower::missing() {
  if (!missingLogged_) {
    auto status = platform::fileStatus(self_.root);
    const std::string failure = !status ? status.error().message : "root is not a directory";
    platform::logLine("Library folder " + self_.root + " is unavailable, scan failed: " + failure +
                      "; its tracks are listed again when it returns");
    missingLogged_ = true;
    (void)clearTracks(owner_.state_, self_.generation);
  }
  if (!rest(settings_.rootPoll)) return Mode::kStopped;
  if (!rootIsFolder()) return Mode::kMissing;
  missingLogged_ = false;
  return Mode::kRestart;
}

bool libraryWatch::follower::stopping() const {
  std::lock_guard lock(self_.mu);
  return self_.stopping;
}

// Sleeps for `interval` unless asked to stop; false when asked.
bool libraryWatch::follower::rest(std::chrono::milliseconds interval) {
  std::unique_lock lock(self_.mu);
  return !self_.wake.wait_for(lock, interval, [this] { return self_.stopping; });
}

void libraryWatch::follower::setWatch(std::unique_ptr<platform::FolderWatch> next) {
  std::lock_guard lock(self_.mu);
  watch_ = std::move(next);
  self_.watch = watch_.get();
}

void libraryWatch::follower::setWatching(bool watching) {
  std::lock_guard lock(owner_.countsMu_);
  owner_.counts_.watching = watching;
}

// A full scan put in place of the list; false when the root could not be scanned.
bool libraryWatch::follower::scanAll() {
  auto scanned = scanLibrary(self_.root, owner_.state_.savedVoiceSyncMs);
  if (!scanned) return false;
  {
    std::lock_guard lock(owner_.countsMu_);
    ++owner_.counts_.fullScans;
  }
  (void)replaceTracksIfChanged(owner_.state_, self_.generation, std::move(*scanned));
  return true;
}

bool libraryWatch::follower::rootIsFolder() const {
  auto status = platform::fileStatus(self_.root);
  return status && status->isFolder;
}

void libraryWatch::runThread(std::shared_ptr<run> current, std::unique_ptr<started> prepared) {
  follower(*this, *current, std::move(prepared)).loop();
}

}  // namespace library
