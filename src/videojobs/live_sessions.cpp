/*
 * Keeps the live sessions of a service: which folder each one owns, which segments may be served,
 * and when the folder is deleted. A session claims its folder in a process-wide set when
 * constructed and gives the claim up on removal or destruction. The producing job publishes counts
 * and playlists, and readers block in waitForSegment until a change wakes them. After end(),
 * removeWhenUnread deletes the folder once reads have stopped, while a newer session for the same
 * source deletes it at once. State is guarded by one mutex per session, one per registry and one
 * for the claims.
 */
#include "videojobs/live_sessions.h"

#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"

namespace videojobs {
namespace {

// The folders claimed by the sessions of this process. Process-wide, because the cache prune
// (which sees only the cache root) must tell them from leftovers, and a prune of one service
// must never take the folder another part of the same process is writing.
std::mutex claimsMu;
// Call with claimsMu held, and keep it held while using the returned reference.
std::set<std::string>& claims() {
  static std::set<std::string> folders;  // guarded by claimsMu
  return folders;
}

void claim(const std::string& folder) {
  std::lock_guard lock(claimsMu);
  claims().insert(folder);
}

void release(const std::string& folder) {
  std::lock_guard lock(claimsMu);
  claims().erase(folder);
}

}  // namespace

std::string liveFolderRootFor(const std::string& cacheRoot) { return platform::joinPath(cacheRoot, "live"); }

bool liveFolderClaimed(const std::string& path) {
  std::lock_guard lock(claimsMu);
  return claims().count(path) != 0;
}

void removeLiveFolder(const std::string& folder) {
  if (auto entries = platform::listFolder(folder)) {
    for (const platform::FolderEntry& entry : *entries) {
      // Subfolders are left alone, and one of them would keep the folder from being removed below.
      if (entry.type != platform::EntryType::kFolder) (void)platform::removeFile(platform::joinPath(folder, entry.name));
    }
  }
  (void)platform::removeEmptyFolder(folder);
}

std::int64_t liveFolderBytes(const std::string& folder) {
  std::int64_t total = 0;
  if (auto entries = platform::listFolder(folder)) {
    for (const platform::FolderEntry& entry : *entries) {
      if (entry.type != platform::EntryType::kFile) continue;
      // A file that vanishes between the listing and this call counts as nothing.
      if (auto status = platform::linkStatus(platform::joinPath(folder, entry.name))) total += status->size;
    }
  }
  return total;
}

liveSession::liveSession(std::string sourceId, std::string token, std::string folder)
    : sourceId_(std::move(sourceId)), token_(std::move(token)), folder_(std::move(folder)),
      lastRead_(std::chrono::steady_clock::now()) {
  claim(folder_);
}

liveSession::~liveSession() { release(folder_); }

// The pointer leads into made_, so it is good only while the caller keeps mu_ locked. Using find
// rather than the index operator keeps a mere question from creating an entry.
const liveSession::madeSegments* liveSession::madeOf(int rendition) const {
  const auto found = made_.find(rendition);
  return found == made_.end() ? nullptr : &found->second;
}

int liveSession::listedSegments(int rendition) const {
  std::lock_guard lock(mu_);
  const madeSegments* made = madeOf(rendition);
  return made ? made->listed : 0;
}

void liveSession::setListedSegments(int count, int rendition) {
  {
    std::lock_guard lock(mu_);
    made_[rendition].listed = count;
  }
  // Notified after the lock is released, so woken readers need not wait for it again.
  changed_.notify_all();
}

int liveSession::plannedSegments() const {
  std::lock_guard lock(mu_);
  return planned_;
}

void liveSession::setPlannedSegments(int count) {
  {
    std::lock_guard lock(mu_);
    planned_ = count;
  }
  changed_.notify_all();
}

void liveSession::markMadeAhead(int index, int rendition) {
  {
    std::lock_guard lock(mu_);
    made_[rendition].ahead.insert(index);
  }
  changed_.notify_all();
}

// Stays true after the conversion lists the same segment, since only a failed end() empties the
// set.
bool liveSession::madeAhead(int index, int rendition) const {
  std::lock_guard lock(mu_);
  const madeSegments* made = madeOf(rendition);
  return made && made->ahead.count(index) != 0;
}

// Segments count from 0: with 3 listed, indexes 0 to 2 may be served, and 9 only if it was made
// ahead.
bool liveSession::madeSegment(int index, int rendition) const {
  std::lock_guard lock(mu_);
  const madeSegments* made = madeOf(rendition);
  return made && (index < made->listed || made->ahead.count(index) != 0);
}

liveSession::segmentWait liveSession::waitForSegment(int index, std::chrono::milliseconds limit, int rendition) const {
  // Turns an index into a count: segment 4 needs 5 listed, and the initialisation segment (-1)
  // needs 1.
  const int needed = index < 0 ? 1 : index + 1;
  std::unique_lock lock(mu_);
  auto ready = [&] {
    const madeSegments* made = madeOf(rendition);
    // A segment made ahead counts only when the playlist announces the whole film, and it cannot
    // stand in for the initialisation segment.
    return made && (made->listed >= needed || (index >= 0 && made->ahead.count(index) != 0 && planned_ > 0));
  };
  const bool there =
      changed_.wait_for(lock, limit, [&] { return ready() || ended_ || gone_ || planned_ < needed; });
  // The wait also ends for reasons other than readiness, so readiness is asked again. An ended
  // session can still answer kReady, but a gone one cannot, because its files are being deleted.
  if (ready() && !gone_) return segmentWait::kReady;
  return there ? segmentWait::kNever : segmentWait::kNotYet;
}

std::string liveSession::playlist() const {
  std::lock_guard lock(mu_);
  return playlist_;
}

// Wakes nobody, as no waiting condition looks at the playlists.
void liveSession::setPlaylist(std::string text) {
  std::lock_guard lock(mu_);
  playlist_ = std::move(text);
}

std::string liveSession::playlistNamed(const std::string& name) const {
  std::lock_guard lock(mu_);
  const auto found = playlists_.find(name);
  return found == playlists_.end() ? std::string() : found->second;
}

void liveSession::setPlaylistNamed(const std::string& name, std::string text) {
  std::lock_guard lock(mu_);
  if (text.empty()) {
    playlists_.erase(name);
  } else {
    playlists_[name] = std::move(text);
  }
}

void liveSession::noteRead() {
  {
    std::lock_guard lock(mu_);
    lastRead_ = std::chrono::steady_clock::now();
  }
  // Wakes removeWhenUnread, which must work out a later deadline.
  changed_.notify_all();
}

void liveSession::end(bool failed) {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    failed_ = failed;
    // Forgets the segments of every rendition under the same lock as the flags, so a woken reader
    // finds both changes together.
    if (failed) made_.clear();
    // Readers get the lingering time from the end on, even if none came before.
    lastRead_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

bool liveSession::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool liveSession::failed() const {
  std::lock_guard lock(mu_);
  return failed_;
}

bool liveSession::gone() const {
  std::lock_guard lock(mu_);
  return gone_;
}

// The deadline is worked out afresh on each pass. With a linger of 30 s, a last read at 10 s gives
// 40 s, and another read at 25 s moves it to 55 s. Returns without touching the folder if
// removeNow got there first.
void liveSession::removeWhenUnread(std::chrono::milliseconds linger) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (gone_) return;
    if (ended_) {
      const auto quietUntil = lastRead_ + linger;
      if (std::chrono::steady_clock::now() >= quietUntil) break;
      changed_.wait_until(lock, quietUntil);
    } else {
      changed_.wait(lock);
    }
  }
  // Set before the files go, so that find() and waiting readers turn the session down while the
  // deletion runs without the lock.
  gone_ = true;
  lock.unlock();
  removeLiveFolder(folder_);
  release(folder_);  // what could not be removed is a leftover for the next prune
}

void liveSession::removeNow() {
  {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  changed_.notify_all();
  removeLiveFolder(folder_);
  // Erasing a claim that is already gone does nothing, so the destructor may release it again.
  release(folder_);
}

std::shared_ptr<liveSession> liveSessions::begin(const std::string& sourceId, const std::string& cacheRoot) {
  const std::string root = liveFolderRootFor(cacheRoot);
  // Both folder failures return before the map is touched, so the earlier session of this source
  // carries on. Mode 0700 keeps the folders to their owner.
  if (!platform::createFolders(root, 0700)) return nullptr;
  std::string token = platform::randomHex(12);
  std::string folder = platform::joinPath(root, token);
  if (!platform::createFolders(folder, 0700)) return nullptr;
  auto session = std::make_shared<liveSession>(sourceId, std::move(token), std::move(folder));
  std::shared_ptr<liveSession> replaced;
  {
    std::lock_guard lock(mu_);
    // A source seen for the first time gets an empty slot here, which leaves replaced null.
    auto& slot = bySource_[sourceId];
    replaced = std::move(slot);
    slot = session;
  }
  // Done outside the registry lock, so deleting files does not hold up lookups of other sessions.
  if (replaced) replaced->removeNow();
  return session;
}

std::shared_ptr<liveSession> liveSessions::find(const std::string& token) const {
  std::lock_guard lock(mu_);
  for (const auto& [source, session] : bySource_) {
    // The map is keyed by source, so a token needs a scan. A gone session keeps its slot until the
    // next begin() for that source, hence the check. This takes the session's lock inside the
    // registry's, an order other code must not reverse.
    if (session->token() == token) return session->gone() ? nullptr : session;
  }
  return nullptr;
}

// Applies to whoever reads the value afterwards; a removeWhenUnread already running keeps the
// linger it was given.
void liveSessions::setLinger(std::chrono::milliseconds linger) {
  std::lock_guard lock(mu_);
  linger_ = linger;
}

std::chrono::milliseconds liveSessions::linger() const {
  std::lock_guard lock(mu_);
  return linger_;
}

void liveSessions::setSegmentWait(std::chrono::milliseconds wait) {
  std::lock_guard lock(mu_);
  segmentWait_ = wait;
}

std::chrono::milliseconds liveSessions::segmentWait() const {
  std::lock_guard lock(mu_);
  return segmentWait_;
}

void liveSessions::setSeekRunnerQuiet(std::chrono::milliseconds quiet) {
  std::lock_guard lock(mu_);
  seekRunnerQuiet_ = quiet;
}

std::chrono::milliseconds liveSessions::seekRunnerQuiet() const {
  std::lock_guard lock(mu_);
  return seekRunnerQuiet_;
}

}  // namespace videojobs
