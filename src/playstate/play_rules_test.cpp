// The rules that turn a reported position or a mark into the stored state.
#include <gtest/gtest.h>

#include "playstate/progress_handlers.h"

namespace playstate {
namespace {

constexpr std::int64_t kNow = 1798909200000;  // 2027-01-02T17:00:00Z
// 7,200,000 ms, so the last 5% begins at 6,840,000.
constexpr std::int64_t kFilm = 2 * 3600 * 1000;  // 5% of it: 6 minutes
// 200,000 ms: the last 5% would begin at 190,000, but the last 30 s begin at 170,000, and the
// earlier point decides.
constexpr std::int64_t kSong = 200 * 1000;       // the last 30 s count more than its 5%

const trackPlay kNever{};
// Position, duration, played, play count, last played. The last played time of 1 can't be mistaken
// for kNow, so a case shows whether the rule renewed the time or kept it.
const trackPlay kHalfway{kFilm / 2, kFilm, false, 0, 1};
const trackPlay kPlayedOnce{0, kFilm, true, 1, 1};
// Differs from kPlayedOnce only in its position, which is what tells a second viewing under way
// from a finished play reported again.
const trackPlay kRewatching{600000, kFilm, true, 1, 1};

// An empty optional means the rule leaves the stored state alone. The ASSERT leaves this helper
// when just one side is empty, so neither is dereferenced without a value; two empty ones match
// and end the comparison early.
void expectState(const std::optional<trackPlay>& got, const std::optional<trackPlay>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->positionMs, want->positionMs);
  EXPECT_EQ(got->durationMs, want->durationMs);
  EXPECT_EQ(got->played, want->played);
  EXPECT_EQ(got->playCount, want->playCount);
  EXPECT_EQ(got->lastPlayedMs, want->lastPlayedMs);
}

TEST(AfterPosition, Thresholds) {
  struct Case {
    const char* what;
    trackPlay before;
    std::int64_t position, duration;
    std::optional<trackPlay> after;
  };
  // The film's threshold is tested from both sides: 6,839,999 is stored as a position, while
  // 6,840,000 becomes position 0, played, with one more play. Reaching the end adds a play to
  // kRewatching, at 600,000, but none to kPlayedOnce, at 0.
  const Case cases[] = {
      {"the first 5 s store nothing", kNever, 4999, kFilm, std::nullopt},
      {"nor do they clear a position", kHalfway, 0, kFilm, std::nullopt},
      {"5 s is kept", kNever, 5000, kFilm, trackPlay{5000, kFilm, false, 0, kNow}},
      {"a later position replaces one", kHalfway, 60000, kFilm, trackPlay{60000, kFilm, false, 0, kNow}},
      {"just before the last 5%", kNever, kFilm * 95 / 100 - 1, kFilm,
       trackPlay{kFilm * 95 / 100 - 1, kFilm, false, 0, kNow}},
      {"the last 5% mark played", kHalfway, kFilm * 95 / 100, kFilm, trackPlay{0, kFilm, true, 1, kNow}},
      {"the very end", kNever, kFilm, kFilm, trackPlay{0, kFilm, true, 1, kNow}},
      {"the last 30 s of a song", kNever, kSong - 30000, kSong, trackPlay{0, kSong, true, 1, kNow}},
      {"31 s before a song's end", kNever, kSong - 31000, kSong, trackPlay{kSong - 31000, kSong, false, 0, kNow}},
      {"the end again is the same play", kPlayedOnce, kFilm - 1000, kFilm, std::nullopt},
      {"a played film watched again keeps its mark", kPlayedOnce, 600000, kFilm, trackPlay{600000, kFilm, true, 1, kNow}},
      {"and counts a second play at its end", kRewatching, kFilm, kFilm, trackPlay{0, kFilm, true, 2, kNow}},
  };
  for (const Case& c : cases) {
    // The checks sit in a shared helper, so a failure there would not tell which row it came from
    // without this trace.
    SCOPED_TRACE(c.what);
    expectState(afterPosition(c.before, c.position, c.duration, kNow), c.after);
  }
}

TEST(AfterMarked, ByHand) {
  struct Case {
    const char* what;
    trackPlay before;
    bool played;
    std::optional<trackPlay> after;
  };
  // The count and the time move only when an unplayed track becomes played. Marking kRewatching
  // therefore resets its position but keeps count 1 and time 1, and unmarking likewise clears the
  // mark and position while leaving both as they were. A row expects nullopt where the mark and
  // position already are as asked.
  const Case cases[] = {
      {"marking counts a play", kNever, true, trackPlay{0, 0, true, 1, kNow}},
      {"and clears the position", kHalfway, true, trackPlay{0, kFilm, true, 1, kNow}},
      {"marking a played track changes nothing", kPlayedOnce, true, std::nullopt},
      {"marking one being watched again clears its position", kRewatching, true, trackPlay{0, kFilm, true, 1, 1}},
      {"unmarking keeps the count", kPlayedOnce, false, trackPlay{0, kFilm, false, 1, 1}},
      {"unmarking one in progress starts it over", kHalfway, false, trackPlay{0, kFilm, false, 0, 1}},
      {"unmarking what was never played changes nothing", kNever, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectState(afterMarked(c.before, c.played, kNow), c.after);
  }
}

}  // namespace
}  // namespace playstate
