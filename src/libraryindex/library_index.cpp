#include "libraryindex/library_index.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <shared_mutex>

#include "libraryindex/tags.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/priority.h"
#include "platform/text.h"
#include "platform/threads.h"

namespace libraryindex {
namespace {

// Results written to the database together, and shown together: a reply made while reading
// changes at most once per batch.
constexpr std::size_t kBatch = 512;
// A pass over at least this many tracks, or that reads this many files, ends with a console line.
constexpr std::size_t kReportedTracks = 10000;
constexpr std::uint64_t kReportedReads = 1000;

struct fileState {
  std::int64_t size = -1, modified = -1;  // -1: the status could not be read
  bool operator==(const fileState&) const = default;
};

fileState stateOf(const std::string& path) {
  auto status = platform::fileStatus(path);
  if (!status || status->isFolder) return {};
  return {status->size, status->modTimeNanos};
}

bool isAdts(std::string_view path) {
  return path.size() >= 4 && platform::equalsIgnoreCase(path.substr(path.size() - 4), ".aac");
}

// Runs `body(thread)` on `count` threads of low priority and waits for them all.
void onThreads(unsigned count, const std::function<void(unsigned)>& body) {
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < count; ++i) {
    try {
      threads.emplace_back([&body, i] {
        platform::lowerThisThreadPriority();
        body(i);
      });
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  body(0);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace

packedDetails::packedDetails(const trackDetails& d) {
  const std::string* texts[] = {&d.title, &d.artist, &d.albumArtist, &d.album, &d.genre, &d.codec};
  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths_.size(); ++i) {
    lengths_[i] = static_cast<std::uint16_t>(std::min<std::size_t>(texts[i]->size(), 0xffff));
    total += lengths_[i];
  }
  if (total > 0) {
    texts_ = std::make_unique<char[]>(total);
    std::size_t at = 0;
    for (std::size_t i = 0; i < lengths_.size(); ++i) {
      std::memcpy(texts_.get() + at, texts[i]->data(), lengths_[i]);
      at += lengths_[i];
    }
  }
  durationMs_ = d.durationMs;
  numbers_ = {d.disc, d.discCount, d.track, d.trackCount, d.year, d.bitrate, d.sampleRate, d.channels, d.width, d.height};
  flags_ = static_cast<std::uint8_t>((d.compilation ? 1 : 0) | (d.frontCover ? 2 : 0));
}

trackDetails packedDetails::unpack() const {
  trackDetails d;
  std::string* texts[] = {&d.title, &d.artist, &d.albumArtist, &d.album, &d.genre, &d.codec};
  std::size_t at = 0;
  for (std::size_t i = 0; i < lengths_.size(); ++i) {
    texts[i]->assign(texts_.get() ? texts_.get() + at : "", lengths_[i]);
    at += lengths_[i];
  }
  d.durationMs = durationMs_;
  d.disc = numbers_[0], d.discCount = numbers_[1], d.track = numbers_[2], d.trackCount = numbers_[3];
  d.year = numbers_[4], d.bitrate = numbers_[5], d.sampleRate = numbers_[6], d.channels = numbers_[7];
  d.width = numbers_[8], d.height = numbers_[9];
  d.compilation = (flags_ & 1) != 0;
  d.frontCover = (flags_ & 2) != 0;
  return d;
}

libraryIndex::libraryIndex(videojobs::videoJobState& state, std::string databasePath, unsigned threads)
    : state_(state),
      databasePath_(std::move(databasePath)),
      threads_(std::max(1u, std::min(threads, platform::usableCpuCount()))) {}

libraryIndex::~libraryIndex() {
  {
    std::unique_lock lock(state_.mu);
    state_.tracksChanged = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  interrupt_ = true;
  wake_.notify_all();
  if (coordinator_.joinable()) coordinator_.join();
}

void libraryIndex::open() {
  {
    std::unique_lock lock(state_.mu);
    state_.tracksChanged = [this] { noteTracksChanged(); };
  }
  std::lock_guard lock(mu_);
  if (coordinator_.joinable()) return;
  pending_ = true;
  coordinator_ = std::thread([this] { coordinate(); });
}

void libraryIndex::start() {
  open();
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  wake_.notify_all();
}

void libraryIndex::noteTracksChanged() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    ++version_;
  }
  interrupt_ = true;
  wake_.notify_all();
}

void libraryIndex::coordinate() {
  platform::lowerThisThreadPriority();
  auto opened = indexStore::open(databasePath_);
  if (!opened.note.empty()) platform::logLine(opened.note);
  if (opened.store) {
    std::unordered_map<std::string, entry, textHash, std::equal_to<>> loaded;
    const auto read = opened.store->loadEach([&loaded](const storedFile& row) {
      entry& item = loaded[row.id];
      item.size = row.size;
      item.modified = row.modified;
      item.details = packedDetails(row.details);
    });
    if (!read) {
      // Rows that cannot be read are made again; the next start sets the file aside.
      platform::logLine("Library index could not be read (" + read.error().message + "); reading all tags again");
      loaded.clear();
      opened.store.reset();
    }
    std::lock_guard lock(mu_);
    if (opened.store) root_ = opened.store->root();
    entries_ = std::move(loaded);
  }
  {
    std::lock_guard lock(storeMu_);
    store_ = std::move(opened.store);
  }
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stop_ || (started_ && pending_); });
      if (stop_) return;
    }
    if (runPass()) {
      // A file changed while it was read: look again once it has had a moment to settle.
      std::unique_lock lock(mu_);
      if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
      pending_ = true;
    }
  }
}

bool libraryIndex::runPass() {
  // The list as it is now: each track's path, the length of its id (which ends the path) and
  // whether it is a video, in one block.
  std::string paths;
  std::vector<std::size_t> ends;
  std::vector<std::uint32_t> idLengths;
  std::vector<bool> videos;
  std::string root;
  std::uint64_t pass = 0;
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t readBefore = filesRead_.load();
  {
    std::shared_lock lock(state_.mu);
    root = state_.musicRoot;
    ends.reserve(state_.tracks.size());
    idLengths.reserve(state_.tracks.size());
    videos.reserve(state_.tracks.size());
    for (const library::listedTrack& item : state_.tracks) {
      paths += item.path();
      ends.push_back(paths.size());
      idLengths.push_back(static_cast<std::uint32_t>(item.id().size()));
      videos.push_back(item.mediaType() == "video");
    }
    std::lock_guard own(mu_);
    pending_ = false;
    passRunning_ = true;
    interrupt_ = stop_;
    pass = ++passes_;
  }
  const std::size_t count = ends.size();
  const auto pathOf = [&](std::size_t i) {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(paths).substr(begin, ends[i] - begin);
  };
  const auto idOf = [&](std::size_t i) {
    const std::string_view path = pathOf(i);
    return path.substr(path.size() - idLengths[i]);
  };

  // The entry and the size and modification time of every file read before, on the readers'
  // threads; a file never read is read at once, and its state taken from the open file. Only
  // this thread (and the threads it waits for) changes entries_, so they look it up without mu_.
  std::vector<fileState> states(count);
  std::vector<entry*> known(count);
  bool sameRoot = false;
  {
    std::lock_guard lock(mu_);
    sameRoot = root == root_;
  }
  {
    std::atomic<std::size_t> next{0};
    onThreads(threads_, [&](unsigned) {
      std::string path;
      for (std::size_t i; (i = next.fetch_add(1)) < count && !interrupt_;) {
        if (sameRoot) {
          const auto found = entries_.find(idOf(i));
          if (found != entries_.end()) known[i] = &found->second;
        }
        if (known[i] != nullptr || videos[i]) {
          path.assign(pathOf(i));
          states[i] = stateOf(path);
        }
      }
    });
  }

  if (interrupt_) {
    // The list changed meanwhile: the next pass looks at it whole, and until then every
    // detail shown stays as it was.
    std::lock_guard lock(mu_);
    passRunning_ = false;
    return false;
  }

  // What is known already, what must be read, and the rows of files no longer listed.
  std::vector<std::size_t> toRead;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(mu_);
    if (root != root_) {
      entries_.clear();
      root_ = root;
    }
    std::vector<std::size_t> fresh;
    std::size_t seen = 0;
    indexed_ = 0;
    total_ = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (known[i] == nullptr) {
        fresh.push_back(i);
        continue;
      }
      entry& item = *known[i];
      ++seen;
      item.pass = pass;
      item.current = fileState{item.size, item.modified} == states[i];
      if (item.current) {
        ++indexed_;
      } else {
        toRead.push_back(i);
      }
    }
    entries_.reserve(count);
    // Files that changed first, then those never read; the newest of each first.
    const auto newestFirst = [&](std::size_t a, std::size_t b) { return states[a].modified > states[b].modified; };
    std::stable_sort(toRead.begin(), toRead.end(), newestFirst);
    std::stable_sort(fresh.begin(), fresh.end(), newestFirst);
    toRead.insert(toRead.end(), fresh.begin(), fresh.end());
    // The ids of the list are distinct: when each entry was seen, none is gone.
    for (auto item = entries_.begin(); seen != entries_.size() && item != entries_.end();) {
      if (item->second.pass == pass) {
        ++item;
      } else {
        removed.push_back(item->first);
        item = entries_.erase(item);
      }
    }
    ++version_;
  }

  std::atomic<bool> changedWhileRead{false};
  std::atomic<std::size_t> next{0};
  onThreads(threads_, [&](unsigned thread) {
    std::vector<storedFile> batch;
    std::vector<packedDetails> packed;
    batch.reserve(kBatch);
    packed.reserve(kBatch);
    // A batch is shown (under one taking of mu_) and then written (one transaction).
    const auto publish = [&](const std::vector<std::string>& removedNow) {
      if (!batch.empty()) {
        std::lock_guard lock(mu_);
        for (std::size_t k = 0; k < batch.size(); ++k) {
          entries_[batch[k].id] = entry{batch[k].size, batch[k].modified, true, pass, std::move(packed[k])};
        }
        indexed_ += batch.size();
        ++version_;
      }
      packed.clear();
      saveBatch(batch, removedNow, root);
    };
    std::string path;
    for (std::size_t at; !interrupt_ && (at = next.fetch_add(1)) < toRead.size();) {
      const std::size_t i = toRead[at];
      path.assign(pathOf(i));
      storedFile& row = batch.emplace_back(storedFile{std::string(idOf(i)), states[i].size, states[i].modified, {}});
      bool changed = false;
      row.details = readOne(path, videos[i], row.size, row.modified, changed);
      if (changed) {
        // Read while it changed: nothing of it is trusted, and it is read again.
        row.details = {};
        changedWhileRead = true;
      }
      packed.emplace_back(row.details);
      if (batch.size() >= kBatch) publish({});
    }
    publish(thread == 0 ? removed : std::vector<std::string>{});
  });
  const std::uint64_t read = filesRead_.load() - readBefore;
  if (read > 0 || !removed.empty()) {
    std::lock_guard lock(storeMu_);
    if (store_) store_->checkpoint();
  }
  bool finished = false;
  {
    std::lock_guard lock(mu_);
    passRunning_ = false;
    ++version_;
    finished = !interrupt_ && !pending_;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Said for a large library or a long pass only: a small one is ready before anyone looks.
  const bool worthSaying = count >= kReportedTracks || read >= kReportedReads || seconds >= 1.0;
  if (finished && worthSaying && (!reported_ || read > 0)) {
    reported_ = true;
    char took[32];
    std::snprintf(took, sizeof took, "%.2f", seconds);
    platform::logLine("Library index up to date: " + std::to_string(count) + " tracks, " + std::to_string(read) +
                      " files read in " + took + " s");
  }
  return changedWhileRead;
}

trackDetails libraryIndex::readOne(const std::string& path, bool video, std::int64_t& size, std::int64_t& modified,
                                   bool& changed) {
  ++filesRead_;
  trackDetails details;
  if (!video) {
    auto read = readTagsOf(path);
    if (!read) {
      size = modified = -1;
      return {};
    }
    size = read->status.size;
    modified = read->status.modTimeNanos;
    changed = read->changedWhileRead;
    details = std::move(read->details);
    if (!isAdts(path) || changed) return details;
  } else if (size < 0) {
    return {};
  }
  const std::string& ffprobe = state_.mediaTools.FFprobe.Path;
  if (ffprobe.empty()) return details;
  auto facts = state_.probedStreams.factsFor(ffprobe, path);
  if (!facts) return details;
  if (!(stateOf(path) == fileState{size, modified})) {
    changed = true;
    return {};
  }
  const mediatools::mediaFacts& f = **facts;
  details.durationMs = f.DurationMs;
  details.bitrate = f.BitrateKbps;
  details.sampleRate = f.SampleRate;
  details.channels = f.Channels;
  if (video) {
    details.width = f.Width;
    details.height = f.Height;
    details.codec = f.AudioCodec.empty() ? f.VideoCodec : f.VideoCodec + "/" + f.AudioCodec;
  } else {
    details.codec = f.AudioCodec;
  }
  return details;
}

void libraryIndex::saveBatch(std::vector<storedFile>& batch, const std::vector<std::string>& removed,
                             const std::string& root) {
  if (batch.empty() && removed.empty()) return;
  std::lock_guard lock(storeMu_);
  if (store_ && !saveFailed_) {
    if (auto saved = store_->save(root, batch, removed); !saved) {
      // Kept in memory for as long as the service runs; read again after a restart.
      saveFailed_ = true;
      platform::logLine("Library index could not be saved (" + saved.error().message +
                        "); the tags read are kept in memory only");
    }
  }
  batch.clear();
}

std::optional<trackDetails> libraryIndex::detailsOf(std::string_view id) const {
  std::lock_guard lock(mu_);
  const auto found = entries_.find(id);
  if (found == entries_.end() || !found->second.current) return std::nullopt;
  return found->second.details.unpack();
}

void libraryIndex::visitInListOrder(const std::function<void(const indexProgress&)>& head,
                                    const std::function<bool(std::string_view id, const trackDetails&)>& each,
                                    std::uint64_t& version) const {
  std::shared_lock lock(state_.mu);
  std::lock_guard own(mu_);
  version = version_;
  head(progressLocked());
  for (const library::listedTrack& item : state_.tracks) {
    const auto found = entries_.find(item.id());
    if (found == entries_.end() || !found->second.current) continue;
    if (!each(item.id(), found->second.details.unpack())) break;
  }
}

std::uint64_t libraryIndex::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

indexProgress libraryIndex::progress() const {
  std::lock_guard lock(mu_);
  return progressLocked();
}

indexProgress libraryIndex::progressLocked() const {
  indexProgress progress;
  progress.total = total_;
  progress.indexed = std::min(indexed_, total_);
  progress.complete = started_ && passes_ > 0 && !pending_ && !passRunning_ && indexed_ >= total_;
  return progress;
}

}  // namespace libraryindex
