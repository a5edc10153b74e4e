#include "playstate/play_state.h"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <unordered_set>

#include "json/writer.h"
#include "library/list_handler.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/priority.h"

namespace playstate {
namespace {

// "OVPS", and the version of the tables below.
constexpr database::format kFormat{
    0x4f565053, 1,
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE plays(id TEXT PRIMARY KEY, position_ms INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
    " played INTEGER NOT NULL, play_count INTEGER NOT NULL, last_played_ms INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE files(id TEXT PRIMARY KEY, size INTEGER NOT NULL, modified INTEGER NOT NULL,"
    " first_seen_ms INTEGER NOT NULL) WITHOUT ROWID;"};

// The "Recently added" of the reply: the newest files of the list.
constexpr std::size_t kRecentlyAdded = 60;

// Marks the database as held for longer than a save, from before it is taken until after it
// is released.
struct longHold {
  explicit longHold(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~longHold() { flag_ = false; }
  std::atomic<bool>& flag_;
};

}  // namespace

playState::playState(library::libraryState& library, std::string databasePath)
    : library_(library), databasePath_(std::move(databasePath)) {}

playState::~playState() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (follower_.joinable()) follower_.join();
}

void playState::start() {
  {
    std::lock_guard lock(dbMu_);
    (void)platform::createFolders(platform::folderName(databasePath_), 0700);
    auto opened = database::connection::open(databasePath_, kFormat, database::setAside::kKeepingEvery, false);
    if (opened.busy) {
      unavailable_ = "the play state database is in use by another copy of the service";
      platform::logLine("Play state " + databasePath_ +
                        " is in use by another copy of the service; where you left off is not saved");
    } else if (!opened.db) {
      unavailable_ = "the play state database cannot be used: " + opened.why;
      platform::logLine("Play state " + databasePath_ + " cannot be used (" + opened.why +
                        "); where you left off is not saved");
    } else {
      if (!opened.setAsidePath.empty()) {
        platform::logLine("Play state database set aside because " + opened.why + " (kept as " +
                          opened.setAsidePath + "); a new one is started");
      }
      db_ = std::move(opened.db);
      if (!load()) {
        db_.reset();
        unavailable_ = "the play state database cannot be read";
        platform::logLine("Play state " + databasePath_ + " cannot be read; where you left off is not saved");
      }
    }
    if (db_) {
      database::outcome failed;
      // Checkpoints are made by the thread of its own, never by a save on an I/O thread.
      (void)db_->execute("PRAGMA wal_autocheckpoint=0");
      upsertPlay_ = db_->prepare(
          "INSERT OR REPLACE INTO plays(id, position_ms, duration_ms, played, play_count, last_played_ms)"
          " VALUES(?,?,?,?,?,?)",
          failed);
      beginSaves_ = db_->prepare("BEGIN IMMEDIATE", failed);
      commitSaves_ = db_->prepare("COMMIT", failed);
    }
  }
  std::lock_guard lock(mu_);
  pending_ = true;
  follower_ = std::thread([this] { follow(); });
}

// Requires dbMu_ held and db_ set.
bool playState::load() {
  database::outcome failed;
  byId<trackPlay> plays;
  byId<seenFile> files;
  std::string root;
  auto query = db_->prepare(
      "SELECT id, position_ms, duration_ms, played, play_count, last_played_ms FROM plays", failed);
  if (!query) return false;
  int code;
  while ((code = query.step()) == database::kRow) {
    plays[query.text(0)] = trackPlay{query.integer(1), query.integer(2), query.integer(3) != 0,
                                     query.integer(4), query.integer(5)};
  }
  if (code != database::kDone) return false;
  query = db_->prepare("SELECT id, size, modified, first_seen_ms FROM files", failed);
  if (!query) return false;
  while ((code = query.step()) == database::kRow) {
    files[query.text(0)] = seenFile{query.integer(1), query.integer(2), query.integer(3), false};
  }
  if (code != database::kDone) return false;
  query = db_->prepare("SELECT value FROM meta WHERE key='root'", failed);
  if (!query) return false;
  if (query.step() == database::kRow) root = query.text(0);
  std::lock_guard lock(mu_);
  plays_ = std::move(plays);
  files_ = std::move(files);
  filesRoot_ = std::move(root);
  ++version_;
  return true;
}

void playState::noteTracksChanged() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_all();
}

void playState::follow() {
  platform::lowerThisThreadPriority();
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || pending_ || checkpointDue_; });
    if (stop_) return;
    const bool look = pending_, due = checkpointDue_;
    pending_ = checkpointDue_ = false;
    lock.unlock();
    if (look) catchUp();
    if (due) checkpoint();
    lock.lock();
  }
}

// One look at the list: new files are noted with the time they first appeared, and a new file
// that is one the list no longer holds (the same size and modification time, a single match)
// takes over that one's state, as a rename or move inside the library does.
void playState::catchUp() {
  std::vector<listedFile> listed;
  std::string root;
  {
    std::shared_lock lock(library_.mu);
    root = library_.musicRoot;
    listed.reserve(library_.tracks.size());
    for (const auto& item : library_.tracks) listed.push_back({std::string(item.id()), std::string(item.path())});
  }
  std::vector<std::size_t> fresh;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (!files_.contains(listed[i].id)) fresh.push_back(i);
    }
  }
  std::vector<seenFile> found(fresh.size());
  for (std::size_t n = 0; n < fresh.size(); ++n) {
    if (auto status = platform::fileStatus(listed[fresh[n]].path)) {
      found[n].size = status->size;
      found[n].modified = status->modTimeNanos;
    }
  }

  const longHold held(longHold_);
  std::lock_guard dbLock(dbMu_);
  std::unique_lock lock(mu_);
  // The files of an earlier look, or of a library that was there before play state was kept,
  // were there before they were seen: they count from their modification time.
  const bool firstLook = root != filesRoot_;
  const std::int64_t now = platform::wallClockMillis();
  std::unordered_set<std::string_view> listedIds;
  for (const auto& file : listed) listedIds.insert(file.id);
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::string>> gone;
  for (const auto& [id, file] : files_) {
    if (file.size >= 0 && !listedIds.contains(id)) gone[{file.size, file.modified}].push_back(id);
  }
  std::vector<std::pair<std::string, std::string>> moved;  // from, to
  for (std::size_t n = 0; n < fresh.size(); ++n) {
    seenFile& file = found[n];
    const std::string& id = listed[fresh[n]].id;
    file.listed = true;
    file.firstSeenMs = firstLook && file.modified >= 0 ? file.modified / 1000000 : now;
    const auto match = gone.find({file.size, file.modified});
    if (file.size >= 0 && match != gone.end() && match->second.size() == 1) {
      moved.emplace_back(match->second.front(), id);
      file.firstSeenMs = files_[match->second.front()].firstSeenMs;
      gone.erase(match);
    }
  }
  lock.unlock();

  if (db_ && (!fresh.empty() || !moved.empty() || firstLook)) {
    database::outcome failed = db_->begin();
    auto addFile = db_->prepare(
        "INSERT OR REPLACE INTO files(id, size, modified, first_seen_ms) VALUES(?,?,?,?)", failed);
    auto dropFile = db_->prepare("DELETE FROM files WHERE id=?", failed);
    auto movePlay = db_->prepare("UPDATE OR IGNORE plays SET id=? WHERE id=?", failed);
    auto setRoot = db_->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('root', ?)", failed);
    bool ok = failed.ok() && addFile && dropFile && movePlay && setRoot;
    for (std::size_t n = 0; ok && n < fresh.size(); ++n) {
      addFile.bind(1, std::string_view(listed[fresh[n]].id));
      addFile.bind(2, found[n].size);
      addFile.bind(3, found[n].modified);
      addFile.bind(4, found[n].firstSeenMs);
      ok = addFile.step() == database::kDone;
      addFile.reset();
    }
    for (std::size_t n = 0; ok && n < moved.size(); ++n) {
      movePlay.bind(1, std::string_view(moved[n].second));
      movePlay.bind(2, std::string_view(moved[n].first));
      dropFile.bind(1, std::string_view(moved[n].first));
      ok = movePlay.step() == database::kDone && dropFile.step() == database::kDone;
      movePlay.reset();
      dropFile.reset();
    }
    if (ok) {
      setRoot.bind(1, std::string_view(root));
      ok = setRoot.step() == database::kDone;
    }
    if (ok) ok = db_->commit().ok();
    if (!ok) {
      db_->rollback();
      // Kept in memory until the service ends; the next start looks at these files again.
      platform::logLine("Play state: the library's new files could not be noted in " + databasePath_);
    }
  }

  lock.lock();
  for (std::size_t n = 0; n < fresh.size(); ++n) files_[listed[fresh[n]].id] = found[n];
  for (const auto& [from, to] : moved) {
    files_.erase(from);
    auto play = plays_.find(from);
    if (play != plays_.end() && !plays_.contains(to)) {
      plays_[to] = play->second;
      plays_.erase(play);
    }
  }
  std::vector<std::pair<std::string, std::int64_t>> recent;
  for (auto& [id, file] : files_) {
    file.listed = listedIds.contains(id);
    if (file.listed) recent.emplace_back(id, file.firstSeenMs);
  }
  const auto newer = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  const std::size_t kept = std::min(recent.size(), kRecentlyAdded);
  std::partial_sort(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(kept), recent.end(), newer);
  recent.resize(kept);
  recent_ = std::move(recent);
  filesRoot_ = root;
  ++version_;
}

// Moves the journal into the database and empties it: the commits since the last one reach
// the disk, and the journal's size stays bounded.
void playState::checkpoint() {
  const longHold held(longHold_);
  std::lock_guard dbLock(dbMu_);
  if (!db_) return;
  if (db_->execute("PRAGMA wal_checkpoint(TRUNCATE)").ok()) uncheckpointed_ = 0;
}

std::optional<trackPlay> playState::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto found = plays_.find(id);
  if (found == plays_.end()) return std::nullopt;
  return found->second;
}

saveResult playState::update(const std::string& id,
                             const std::function<std::optional<trackPlay>(const trackPlay&)>& change,
                             bool mayWait, trackPlay& after, std::string& failure) {
  // Another save holds the database for a moment only; a checkpoint or a look at the list
  // for longer, which an I/O thread does not wait for.
  if (!mayWait && longHold_.load()) return saveResult::kBusy;
  pendingSave mine{id, change, mayWait, {}, {}};
  std::vector<pendingSave*> saves;
  {
    std::unique_lock lock(savesMu_);
    saves_.push_back(&mine);
    savesDone_.wait(lock, [&] { return mine.done || !committing_; });
    if (!mine.done) {
      committing_ = true;
      saves.swap(saves_);
    }
  }
  if (!saves.empty()) {
    std::vector<pendingSave*> busy;
    if (longHold_.load()) {
      // The saves of I/O threads are answered busy (they run again on the workers); the others
      // wait for the database, here or, when this caller may not wait, on the next one of them.
      std::erase_if(saves, [&](pendingSave* save) {
        if (save->mayWait) return false;
        save->result = saveResult::kBusy;
        busy.push_back(save);
        return true;
      });
      if (!mayWait) {
        std::lock_guard lock(savesMu_);
        saves_.insert(saves_.begin(), saves.begin(), saves.end());
        saves.clear();
      }
    }
    commitSaves(saves);
    {
      std::lock_guard lock(savesMu_);
      committing_ = false;
      for (auto* save : saves) save->done = true;
      for (auto* save : busy) save->done = true;
    }
    savesDone_.notify_all();
  }
  after = mine.after;
  failure = std::move(mine.failure);
  return mine.result;
}

// Commits `saves` in one transaction, each applied to the state the ones before it leave, and
// sets each one's result. Nothing is kept in memory before the commit has returned.
void playState::commitSaves(std::vector<pendingSave*>& saves) {
  if (saves.empty()) return;
  std::lock_guard dbLock(dbMu_);
  if (!db_ || !upsertPlay_) {
    for (auto* save : saves) {
      save->failure = unavailable_;
      save->result = saveResult::kUnavailable;
    }
    return;
  }
  std::vector<std::optional<trackPlay>> stored(saves.size());
  {
    std::lock_guard lock(mu_);
    for (std::size_t n = 0; n < saves.size(); ++n) {
      if (auto found = plays_.find(saves[n]->id); found != plays_.end()) stored[n] = found->second;
    }
  }
  // The states as these saves leave them, one per track (a few: a linear search is enough).
  std::vector<std::pair<const std::string*, trackPlay>> states;
  const auto stateOf = [&](const std::string& id) {
    return std::find_if(states.begin(), states.end(), [&](const auto& state) { return *state.first == id; });
  };
  for (std::size_t n = 0; n < saves.size(); ++n) {
    pendingSave& save = *saves[n];
    const auto made = stateOf(save.id);
    const trackPlay before = made != states.end() ? made->second : stored[n].value_or(trackPlay{});
    const auto next = save.change(before);
    if (!next) {
      save.after = before;
      save.result = saveResult::kUnchanged;
      continue;
    }
    save.after = *next;
    save.result = saveResult::kSaved;
    if (made != states.end()) {
      made->second = *next;
    } else {
      states.emplace_back(&save.id, *next);
    }
  }
  if (states.empty()) return;

  // One save commits by itself; several in one transaction.
  const bool together = states.size() > 1 && beginSaves_ && commitSaves_;
  int code = database::kDone;
  if (together) {
    code = beginSaves_.step();
    beginSaves_.reset();
  }
  for (const auto& [id, play] : states) {
    if (code != database::kDone) break;
    upsertPlay_.reset();
    upsertPlay_.bind(1, std::string_view(*id));
    upsertPlay_.bind(2, play.positionMs);
    upsertPlay_.bind(3, play.durationMs);
    upsertPlay_.bind(4, std::int64_t{play.played ? 1 : 0});
    upsertPlay_.bind(5, play.playCount);
    upsertPlay_.bind(6, play.lastPlayedMs);
    code = upsertPlay_.step();
    upsertPlay_.reset();
  }
  if (together && code == database::kDone) {
    code = commitSaves_.step();
    commitSaves_.reset();
  }
  if (code != database::kDone) {
    const database::outcome failed = db_->failure(code);
    db_->rollback();
    for (auto* save : saves) {
      if (stateOf(save->id) == states.end()) continue;
      save->failure = failed.message;
      save->result = failed.diskFull() ? saveResult::kDiskFull : saveResult::kFailed;
    }
    return;
  }
  // Counted per track written, so the journal stays as bounded as with one commit per save.
  uncheckpointed_ += static_cast<int>(states.size());
  const bool due = uncheckpointed_ >= kCommitsPerCheckpoint;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, play] : states) plays_[*id] = play;
    ++version_;
    checkpointDue_ = checkpointDue_ || due;
  }
  if (due) wake_.notify_all();
}

std::shared_ptr<library::encodedList> playState::progressReply(bool mayEncode) {
  std::lock_guard lock(mu_);
  if (reply_ && replyVersion_ == version_) return reply_;
  if (!mayEncode) return nullptr;
  // Sorted by id, so that the same states always give the same bytes (and entity tag).
  std::vector<const decltype(plays_)::value_type*> sorted;
  sorted.reserve(plays_.size());
  for (const auto& entry : plays_) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  reply_ = library::encodeReply(
      [&](json::Writer& writer, const std::function<bool()>&) {
        writer.beginObject();
        writer.key("items");
        writer.beginArray();
        for (const auto* entry : sorted) writePlayItem(writer, entry->first, entry->second);
        writer.endArray();
        writer.key("recentlyAdded");
        writer.beginArray();
        for (const auto& [id, addedMs] : recent_) {
          writer.beginObject();
          writer.member("id", id);
          writer.member("addedAt", platform::utcTimestamp(addedMs));
          writer.endObject();
        }
        writer.endArray();
        writer.endObject();
        return true;
      },
      "ovenna-play-state", false);
  replyVersion_ = version_;
  return reply_;
}

void writePlayItem(json::Writer& writer, std::string_view id, const trackPlay& play) {
  writer.beginObject();
  writer.member("id", id);
  writer.member("positionMs", play.positionMs);
  writer.member("durationMs", play.durationMs);
  writer.member("played", play.played);
  writer.member("playCount", play.playCount);
  writer.key("lastPlayedAt");
  if (play.lastPlayedMs > 0) {
    writer.string(platform::utcTimestamp(play.lastPlayedMs));
  } else {
    writer.null();
  }
  writer.endObject();
}

}  // namespace playstate
