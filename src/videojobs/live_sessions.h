#pragma once
// Live forms of converting preparations: while FFmpeg makes a prepared copy it also writes an
// HLS event playlist of short fMP4 segments into a folder of the private cache, so the part
// already converted can play. This is the bookkeeping: one session per source, the folder it
// owns, how much of it may be served, and when it goes away.
//
// A folder below liveFolderRootFor() belongs to this process only while a session claims it;
// every other one is a leftover (of an ended session, or of a run that was killed) that nothing
// serves and the next cache prune removes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace videojobs {

// "<cacheRoot>/live": the folder that holds one folder per live session.
std::string liveFolderRootFor(const std::string& cacheRoot);

// Whether a session of this process claims the folder at `path` (compared as written).
bool liveFolderClaimed(const std::string& path);

// Removes the files directly in `folder` and then the folder; what cannot be removed (a
// file still open elsewhere on Windows) stays for the next prune.
void removeLiveFolder(const std::string& folder);

// The total size of the files directly in `folder`.
std::int64_t liveFolderBytes(const std::string& folder);

// One live form. The job that makes the copy writes the folder and publishes what may be
// served; the live endpoint reads it. Locks itself; never takes the state's mu.
class liveSession {
 public:
  liveSession(std::string sourceId, std::string token, std::string folder);
  ~liveSession();  // gives up the folder's claim, if removing it has not already
  liveSession(const liveSession&) = delete;
  liveSession& operator=(const liveSession&) = delete;

  const std::string& sourceId() const { return sourceId_; }
  const std::string& token() const { return token_; }
  const std::string& folder() const { return folder_; }

  // Rendition 0 is the picture (with the sound of the prepared copy); a live form with several
  // audio renditions numbers them from 1, each with segments of its own on the same timeline.

  // The number of segments the served playlist (of `rendition`) lists; only those (and the
  // initialisation segment once there is one) may be served.
  int listedSegments(int rendition = 0) const;
  void setListedSegments(int count, int rendition = 0);  // wakes the readers waiting for a segment

  // The number of segments the whole film will have, when the served playlist lists them all
  // from the start (0: it grows as FFmpeg lists them).
  int plannedSegments() const;
  void setPlannedSegments(int count);

  // A seek runner (a second FFmpeg started at a far seek) finished segment `index` under a
  // name of its own; it may be served until the conversion has made its own.
  void markMadeAhead(int index, int rendition = 0);  // wakes the readers waiting for a segment
  bool madeAhead(int index, int rendition = 0) const;
  // Whether segment `index` may be served, from either.
  bool madeSegment(int index, int rendition = 0) const;

  // What became of a segment a reader waits for.
  enum class segmentWait { kReady, kNotYet, kNever };
  // Waits at most `limit` until segment `index` (or, for -1, the initialisation segment, which
  // comes with the first) may be served: kReady. kNotYet when the time ran out while it is
  // still being made; kNever when the session ended (or went) without it. A segment made
  // ahead counts as ready.
  segmentWait waitForSegment(int index, std::chrono::milliseconds limit, int rendition = 0) const;

  // The playlist readers get, kept in memory: a full cache disk can then neither tear it nor
  // take announced segments off it. Empty until the job publishes one.
  std::string playlist() const;
  void setPlaylist(std::string text);
  // The other playlists of the live form (the multivariant one, those of the audio and
  // subtitle renditions) by file name; empty for a name it does not have.
  std::string playlistNamed(const std::string& name) const;
  void setPlaylistNamed(const std::string& name, std::string text);  // empty `text` takes it off

  // A reader asked for a file of the session.
  void noteRead();
  // The job is over: the playlist holds its end tag. `failed` means its segments are gone.
  void end(bool failed);
  bool ended() const;
  bool failed() const;
  // True once the folder was removed: nothing of the session is served any more.
  bool gone() const;

  // Waits until the session has ended and no reader has asked for anything for `linger`,
  // then removes the folder and marks the session gone. Runs on a thread of its own.
  void removeWhenUnread(std::chrono::milliseconds linger);
  // Removes the folder at once (a newer session of the same source replaces this one).
  void removeNow();

 private:
  const std::string sourceId_;
  const std::string token_;
  const std::string folder_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // What of one rendition may be served.
  struct madeSegments {
    int listed = 0;
    std::set<int> ahead;
  };
  const madeSegments* madeOf(int rendition) const;  // nullptr for a rendition with nothing yet; mu_ held
  std::map<int, madeSegments> made_;                 // guarded by mu_
  int planned_ = 0;                                  // guarded by mu_
  std::string playlist_;                             // guarded by mu_
  std::map<std::string, std::string> playlists_;    // guarded by mu_
  bool ended_ = false;                               // guarded by mu_
  bool failed_ = false;                              // guarded by mu_
  bool gone_ = false;                                // guarded by mu_
  std::chrono::steady_clock::time_point lastRead_;   // guarded by mu_
};

// The sessions of one service, at most one per source. Locks itself.
class liveSessions {
 public:
  // Makes a new session with a fresh folder below liveFolderRootFor(`cacheRoot`) for the
  // source `sourceId`, replacing (and removing the folder of) any earlier session of that
  // source. nullptr when the folder cannot be made.
  std::shared_ptr<liveSession> begin(const std::string& sourceId, const std::string& cacheRoot);
  // The session whose URL token is `token` and whose folder is still there; nullptr otherwise.
  std::shared_ptr<liveSession> find(const std::string& token) const;

  // How long the files of an ended session stay after the last request for one of them.
  void setLinger(std::chrono::milliseconds linger);
  std::chrono::milliseconds linger() const;

  // How long a request for a segment not made yet waits for it before a 503.
  void setSegmentWait(std::chrono::milliseconds wait);
  std::chrono::milliseconds segmentWait() const;
  // How long a seek runner goes on after the last request for one of its segments.
  void setSeekRunnerQuiet(std::chrono::milliseconds quiet);
  std::chrono::milliseconds seekRunnerQuiet() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<liveSession>> bySource_;  // guarded by mu_
  std::chrono::milliseconds linger_{std::chrono::seconds(30)};    // guarded by mu_
  std::chrono::milliseconds segmentWait_{std::chrono::seconds(10)};  // guarded by mu_
  std::chrono::milliseconds seekRunnerQuiet_{std::chrono::seconds(30)};  // guarded by mu_
};

}  // namespace videojobs
