// Which series a video belongs to, as the service groups them ("/library/mkv/group"): the
// episodes in order, and the series' name.

import { call, withQuery } from './api.js';
import { isMkv } from './library.js';

// The episodes of the series in a "/library/mkv/group" reply, in order; fewer than two when the
// video is not part of one.
export function episodeIds(reply) {
  return reply.series.count > 1 ? reply.series.ids : reply.folder.ids;
}

// The series `track` belongs to: { ids, name }, or null when it is not an episode. Throws the
// service's refusal.
export async function seriesOf(track) {
  if (!isMkv(track)) return null;
  const reply = await call(withQuery('/library/mkv/group', { id: track.id }));
  const ids = episodeIds(reply);
  return ids.length < 2 ? null : { ids, name: reply.series.name };
}
