// A series' episodes beside a video that has some: its place in the series and the list to pick
// one from. The episodes are the queue (Previous and Next step through them); at the end of one
// the next starts after a countdown that can be cancelled, and while the current one plays its
// last fifth, the next one's browser-compatible copy is started, so it is ready when it is needed.

import { call, withQuery } from '../api.js';
import { seriesOf } from '../series.js';
import { savedChoice } from './choices.js';
import { ui } from './elements.js';
import { pathFor } from './video-copy.js';

const countdownSeconds = 10;
const prepareFrom = 0.8;  // the share of the current episode after which the next one is prepared

export class Episodes {
  // `library` finds the episodes' tracks; `onPlay(track)` plays one; `queueControls` holds the
  // queue the episodes become.
  constructor(playback, library, onPlay, queueControls) {
    this.playback = playback;
    this.library = library;
    this.onPlay = onPlay;
    this.queueControls = queueControls;
    this.ids = [];
    this.timer = null;
    this.prepared = 0;  // the generation whose next episode's copy was asked for
    ui.countdownNow.addEventListener('click', () => this.playNextNow());
    ui.countdownCancel.addEventListener('click', () => this.cancel());
    playback.on('track', ({ track, generation }) => {
      this.cancel();
      this.load(track, generation);
    });
    queueControls.videoEndHandlers.push(() => this.onEnded());
    document.addEventListener('timeupdate', (event) => {
      if (event.target === playback.media) this.prepareNextEarly(event.target);
    }, true);
  }

  async load(track, generation) {
    const nav = ui.episodes;
    nav.hidden = true;
    this.ids = [];
    let series;
    try {
      series = await seriesOf(track);
    } catch {
      return;  // no series is shown; playback does not depend on it
    }
    if (!series || generation !== this.playback.generation) return;
    const { ids } = series;
    this.ids = ids;
    const at = ids.indexOf(track.id);
    ui.episodePosition.textContent = `Episode ${at + 1} of ${ids.length} in ${series.name}`;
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
    // The episodes become the queue, unless it was put together by hand and already plays the
    // next one later on.
    const controls = this.queueControls;
    const queue = controls.queue;
    const nextId = ids[at + 1];
    const queued = queue.items.slice(queue.position + 1).some((item) => item.id === nextId);
    const episodesOnly = queue.length === ids.length && queue.items.every((item, i) => item.id === ids[i]);
    if (at >= 0 && !episodesOnly && !(controls.edited && queued)) {
      const tracks = ids.map((id) => this.library.trackById(id)).filter(Boolean);
      this.queueControls.take(track, tracks, { shuffle: false });
    }
  }

  // The queue's next track when it is the next episode of this series, else null.
  nextEpisode() {
    const next = this.queueControls.queue.peek(1);
    const at = this.ids.indexOf(this.playback.track?.id);
    return at >= 0 && next && this.ids.indexOf(next.id) > at ? this.library.trackById(next.id) || next : null;
  }

  // The end of an episode: the countdown to the next one.
  onEnded() {
    const next = this.nextEpisode();
    if (!next) return false;
    let left = countdownSeconds;
    const generation = this.playback.generation;
    const tick = () => {
      if (generation !== this.playback.generation) return;
      if (left <= 0) {
        this.playNextNow();
        return;
      }
      ui.countdownText.textContent = `Next episode in ${left} s: ${next.title}`;
      left--;
      this.timer = setTimeout(tick, 1000);
    };
    ui.countdown.hidden = false;
    tick();
    return true;
  }

  playNextNow() {
    this.cancel();
    this.queueControls.playNext(1);
  }

  cancel() {
    clearTimeout(this.timer);
    this.timer = null;
    ui.countdown.hidden = true;
  }

  // In the last fifth of an episode, starts the copy the next one needs (a GET only asks; the
  // POST starts the work). A copy that is there, or under way, is left as it is.
  async prepareNextEarly(media) {
    const generation = this.playback.generation;
    // The live form of a conversion grows as it plays: its own copy comes first.
    if (this.playback.handover.element) return;
    if (this.prepared === generation || !(media.duration > 0) || media.currentTime < prepareFrom * media.duration) return;
    const next = this.nextEpisode();
    if (!next || next.mediaType !== 'video') return;
    this.prepared = generation;
    const params = { id: next.id, voiceSyncMs: next.voiceSyncMs || 0 };
    const audio = Number(savedChoice(next.id).audio) || 0;
    if (audio) params.audio = audio;
    try {
      const reply = await call(withQuery(pathFor(next), params));
      if (reply.preparation.status === 'not-started' && !(reply.mediaUrl || '').startsWith('/library/file?')) {
        await call(withQuery(pathFor(next), params), { method: 'POST' });
      }
    } catch {
      // The next episode offers its preparation when it opens, as any video does.
    }
  }
}
