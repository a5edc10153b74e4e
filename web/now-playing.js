// What plays now, for the lists that mark its row: the id of the current track (or null), and
// the listeners that redraw their rows when it changes.

let playingId = null;
const listeners = new Set();

export function nowPlaying() {
  return playingId;
}

// `listener(id)` runs whenever another track becomes the current one.
export function onNowPlaying(listener) {
  listeners.add(listener);
}

export function setNowPlaying(id) {
  if (id === playingId) return;
  playingId = id;
  listeners.forEach((listener) => listener(id));
}

// Marks `element` as the row of the track that plays now, or unmarks it.
export function markPlaying(element, id) {
  if (id && id === playingId) element.setAttribute('aria-current', 'true');
  else element.removeAttribute('aria-current');
}
