// A series' episodes beside an MKV whose name says it is one (episode-names.js): its place in
// the series, the steps to the episode before and after, and the list to pick one from.

import { call, withQuery } from '../api.js';
import { isMkv } from '../library.js';
import { episodesBeside } from './episode-names.js';
import { ui } from './elements.js';

export class Episodes {
  // `library` finds the episodes' tracks; `onPlay(track)` plays one.
  constructor(playback, library, onPlay) {
    this.playback = playback;
    this.library = library;
    this.onPlay = onPlay;
    this.ids = [];
    ui.previousEpisode.addEventListener('click', () => this.step(-1));
    ui.nextEpisode.addEventListener('click', () => this.step(1));
    playback.on('track', ({ track, generation }) => this.load(track, generation));
  }

  async load(track, generation) {
    const nav = ui.episodes;
    nav.hidden = true;
    this.ids = [];
    if (!isMkv(track)) return;
    let reply;
    try {
      reply = await call(withQuery('/library/mkv/group', { id: track.id }));
    } catch {
      return;  // no series is shown; playback does not depend on it
    }
    if (generation !== this.playback.generation) return;
    // The service groups by folder; only the names tell which of a folder's videos are episodes.
    const ids = episodesBeside(track.id, reply.series.count > 1 ? reply.series.ids : reply.folder.ids);
    if (ids.length < 2) return;
    this.ids = ids;
    const at = ids.indexOf(track.id);
    ui.episodePosition.textContent = `Episode ${at + 1} of ${ids.length} in ${reply.series.name}`;
    ui.previousEpisode.disabled = at <= 0;
    ui.nextEpisode.disabled = at < 0 || at >= ids.length - 1;
    ui.episodeList.replaceChildren(...ids.map((id) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'link';
      const episode = this.library.trackById(id);
      button.textContent = episode ? episode.title : id;
      if (id === track.id) button.setAttribute('aria-current', 'true');
      button.addEventListener('click', () => { if (episode) this.onPlay(episode); });
      item.append(button);
      return item;
    }));
    nav.hidden = false;
  }

  step(step) {
    const at = this.ids.indexOf(this.playback.track?.id);
    const next = this.library.trackById(this.ids[at + step]);
    if (next) this.onPlay(next);
  }
}
