// The rows at the top of the library: "Continue watching" (tracks left off part way, the last
// played first, each with how far it came), "Next up" (the next unplayed episode of each series
// being watched) and "Recently added" (the newest files). They follow the service's play states,
// so another device's progress shows here too. The row of what plays now is marked.

import { artUrl } from './api.js';
import { durationText } from './library.js';
import { markPlaying, onNowPlaying } from './now-playing.js';
import { allStates, newestFiles, onProgress, stateOf } from './progress.js';
import { seriesOf } from './series.js';

// How many of the last played videos are looked at for a series in progress.
const seriesLooked = 6;

const shown = 20;

export class Shelves {
  // `library` finds the tracks; `onPlay(track, queue)` plays one.
  constructor(library, onPlay, parts) {
    this.library = library;
    this.onPlay = onPlay;
    this.parts = parts;  // { continueRow, continueList, nextRow, nextList, recentRow, recentList }
    this.series = new Map();  // id -> its series ({ ids, name }, or null), as the service said
    this.round = 0;
    onProgress(() => this.show());
    onNowPlaying(() => this.show());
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
    this.showNextUp();
  }

  // "Next up": for each series among the last played videos, the first unplayed episode after
  // the last one played; one already begun is in "Continue watching" instead.
  async showNextUp() {
    const { nextRow, nextList } = this.parts;
    if (!nextRow) return;
    const round = ++this.round;
    const byId = (id) => this.library.trackById(id);
    const watched = allStates()
      .filter(([id, state]) => (state.played || state.positionMs > 0) && byId(id)?.mediaType === 'video')
      .sort(([, a], [, b]) => String(b.lastPlayedAt || '').localeCompare(String(a.lastPlayedAt || '')))
      .slice(0, seriesLooked);
    const entries = [];
    const seen = new Set();
    for (const [id] of watched) {
      let series = this.series.get(id);
      if (series === undefined) {
        try {
          series = await seriesOf(byId(id));
        } catch {
          series = null;
        }
        this.series.set(id, series);
        if (round !== this.round) return;
      }
      if (!series || seen.has(series.ids[0])) continue;
      seen.add(series.ids[0]);
      const lastPlayed = series.ids.reduce((last, episode, at) => (stateOf(episode)?.played ? at : last), -1);
      const nextId = series.ids.slice(lastPlayed + 1).find((episode) => !stateOf(episode)?.played);
      const next = lastPlayed >= 0 && byId(nextId);
      if (next && !(stateOf(nextId)?.positionMs > 0)) {
        entries.push({ track: next, sub: `Episode ${series.ids.indexOf(nextId) + 1} of ${series.ids.length}` });
      }
    }
    if (round === this.round) this.fill(nextRow, nextList, entries);
  }

  fill(row, list, entries) {
    row.hidden = entries.length === 0;
    const queue = entries.map(({ track }) => track);
    list.replaceChildren(...entries.map(({ track, state, sub }) => {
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
      markPlaying(button, track.id);
      if (sub) {
        const line = document.createElement('span');
        line.className = 'sub';
        line.textContent = sub;
        button.append(line);
      }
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
      button.addEventListener('click', () => this.onPlay(track, state || sub ? [track] : queue.slice(queue.indexOf(track))));
      item.append(button);
      return item;
    }));
  }
}
