#pragma once
// "/library/progress" and "/library/played": where each track was left off, saved by the page
// while it plays and read by every device.

#include <cstdint>
#include <optional>

#include "http/request.h"
#include "http/response.h"
#include "playstate/play_state.h"

namespace playstate {

// A position in the first 5 s stores nothing; one in the last 5% or the last 30 s marks the
// track played and clears the position.
inline constexpr std::int64_t kIgnoredStartMs = 5000;
inline constexpr std::int64_t kPlayedTailMs = 30000;
inline constexpr std::int64_t kPlayedTailPercent = 5;
// Longer than any file a library holds: a duration beyond it is a client's mistake.
inline constexpr std::int64_t kMaxDurationMs = 7LL * 24 * 3600 * 1000;
// A position this far past the duration is taken as the end (the two are rounded apart).
inline constexpr std::int64_t kPositionSlackMs = 1000;

// The state after the page reports `positionMs` of `durationMs` at `nowMs`; nullopt when
// nothing changes (a position in the first seconds, the end of a track already counted).
std::optional<trackPlay> afterPosition(const trackPlay& before, std::int64_t positionMs, std::int64_t durationMs,
                                       std::int64_t nowMs);
// The state after the track is marked played or not by hand: either way the position goes;
// marking counts one play unless it was played already.
std::optional<trackPlay> afterMarked(const trackPlay& before, bool played, std::int64_t nowMs);

// GET: {"items":[every stored state], "recentlyAdded":[{"id","addedAt"}, newest first]}, with
// its ETag and 304 as "/library/list". POST {"id","positionMs","durationMs"}: saves the
// position and answers the track's state; 400 for a body that is not that, 404 for an id the
// list does not hold, 507 when the disk is full, 503 when no database can be used.
http::Response progressHandler(playState& play, const http::Request& request);
// POST {"id","played":true|false}: marks or unmarks the track; the same refusals.
http::Response playedHandler(playState& play, const http::Request& request);

}  // namespace playstate
