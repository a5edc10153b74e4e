// The two rows at the top of the library: "Continue watching" (tracks left off part way, the
// last played first, each with how far it came) and "Recently added" (the newest files). Both
// follow the service's play states, so another device's progress shows here too.

import { artUrl } from './api.js';
import { durationText } from './library.js';
import { allStates, newestFiles, onProgress } from './progress.js';

const shown = 20;

export class Shelves {
  // `library` finds the tracks; `onPlay(track, queue)` plays one.
  constructor(library, onPlay, parts) {
    this.library = library;
    this.onPlay = onPlay;
    this.parts = parts;  // { continueRow, continueList, recentRow, recentList }
    onProgress(() => this.show());
  }

  // Draws both rows again, from the latest states and the list as it stands.
  show() {
    const byId = (id) => this.library.trackById(id);
    const started = allStates()
      .filter(([id, state]) => state.positionMs > 0 && !state.played && byId(id))
      .sort(([, a], [, b]) => String(b.lastPlayedAt || '').localeCompare(String(a.lastPlayedAt || '')))
      .slice(0, shown)
      .map(([id, state]) => ({ track: byId(id), state }));
    const recent = newestFiles().map(({ id }) => byId(id)).filter(Boolean).slice(0, shown);
    this.fill(this.parts.continueRow, this.parts.continueList, started);
    this.fill(this.parts.recentRow, this.parts.recentList, recent.map((track) => ({ track })));
  }

  fill(row, list, entries) {
    row.hidden = entries.length === 0;
    const queue = entries.map(({ track }) => track);
    list.replaceChildren(...entries.map(({ track, state }) => {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'shelf-item';
      const poster = document.createElement('img');
      poster.className = 'poster';
      poster.alt = '';
      poster.loading = 'lazy';
      const art = artUrl(track, 96);
      if (art) poster.src = art;
      const title = document.createElement('span');
      title.className = 'title';
      title.textContent = track.title;
      button.append(poster, title);
      if (state) {
        const length = state.durationMs || track.durationMs;
        const where = document.createElement('span');
        where.className = 'sub';
        where.textContent = `${durationText(state.positionMs) || '0:00'} of ${durationText(length)}`;
        const bar = document.createElement('span');
        bar.className = 'bar';
        bar.setAttribute('aria-hidden', 'true');
        const filled = document.createElement('span');
        filled.style.width = `${Math.min(100, (100 * state.positionMs) / length).toFixed(1)}%`;
        bar.append(filled);
        button.append(where, bar);
      }
      button.addEventListener('click', () => this.onPlay(track, state ? [track] : queue.slice(queue.indexOf(track))));
      item.append(button);
      return item;
    }));
  }
}
