// Which series a video belongs to: the service groups videos by folder ("/library/mkv/group"),
// and only the names tell which of them are episodes (player/episode-names.js).

import { call, withQuery } from './api.js';
import { isMkv } from './library.js';
import { episodesBeside } from './player/episode-names.js';

// The episodes beside `id` in a "/library/mkv/group" reply, in order; fewer than two when the
// video is not part of a series.
export function episodeIds(id, reply) {
  return episodesBeside(id, reply.series.count > 1 ? reply.series.ids : reply.folder.ids);
}

// The series `track` belongs to: { ids, name }, or null when it is not an episode. Throws the
// service's refusal.
export async function seriesOf(track) {
  if (!isMkv(track)) return null;
  const reply = await call(withQuery('/library/mkv/group', { id: track.id }));
  const ids = episodeIds(track.id, reply);
  return ids.length < 2 ? null : { ids, name: reply.series.name };
}
