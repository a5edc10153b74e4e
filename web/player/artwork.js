// The current track's picture: its cover above the player, and a video's poster until it plays.

import { artUrl } from '../api.js';
import { ui } from './elements.js';

export function connectArtwork(playback) {
  playback.on('track', ({ track }) => {
    const picture = ui.nowArt;
    const video = track.mediaType === 'video';
    const src = artUrl(track, 300);
    picture.onerror = () => { picture.hidden = true; };
    if (src && !video) {
      picture.src = src;
      picture.hidden = false;
    } else {
      picture.removeAttribute('src');
      picture.hidden = true;
    }
    if (video && src) playback.video.poster = src;
    else playback.video.removeAttribute('poster');
  });
}
