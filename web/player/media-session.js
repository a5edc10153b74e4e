// Lock screens, headsets and media keys: the Media Session's actions, and the current track's
// title, artist and album shown there.

import { artUrl } from '../api.js';

const appIcons = [{ src: 'icon-192.png', sizes: '192x192', type: 'image/png' }, { src: 'icon-512.png', sizes: '512x512', type: 'image/png' }];

// `step(direction)` moves through the queue as the Previous and Next buttons do.
export function connectMediaSession(playback, step) {
  const session = navigator.mediaSession;
  if (!session) return;
  const actions = {
    play: () => playback.media.play().catch(() => {}),
    pause: () => playback.media.pause(),
    previoustrack: () => step(-1),
    nexttrack: () => step(1),
    seekbackward: (details) => { playback.media.currentTime = Math.max(0, playback.media.currentTime - (details.seekOffset || 10)); },
    seekforward: (details) => { playback.media.currentTime += details.seekOffset || 10; },
    seekto: (details) => { playback.media.currentTime = details.seekTime; },
  };
  for (const [action, handler] of Object.entries(actions)) {
    try {
      session.setActionHandler(action, handler);
    } catch {
      // An action this browser does not know.
    }
  }
  playback.on('track', ({ track }) => {
    if (typeof MediaMetadata === 'undefined') return;
    // The track's own picture where it has one, the app's icon otherwise.
    const artwork = track.art
      ? [96, 300, 600].map((size) => ({ src: new URL(artUrl(track, size), location.href).href, sizes: `${size}x${size}`, type: 'image/jpeg' }))
      : appIcons;
    session.metadata = new MediaMetadata({ title: track.title, artist: track.artist, album: track.album, artwork });
  });
}
