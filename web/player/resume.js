// Where the current track was left off: saves its position every 10 s while it plays, on pause,
// on a seek, at its end and when the page is hidden; and when a video, or sound longer than ten
// minutes, is opened with a stored position, offers to resume there or to start over.

import { durationText } from '../library.js';
import { refreshProgress, saveProgress, stateOf } from '../progress.js';
import { ui } from './elements.js';

const saveIntervalMs = 10000;
const longSoundMs = 10 * 60 * 1000;

export class Resume {
  constructor(playback) {
    this.playback = playback;
    this.known = null;    // { id, positionMs, durationMs } of what played last
    this.sent = null;     // the last body saved, so an unchanged position is not sent again
    this.offered = null;  // { ms, held } while the offer waits for an answer
    this.playing = 0;     // the generation of the track whose element last started to play
    ui.resumeButton.addEventListener('click', () => this.choose(this.offered?.ms || 0));
    ui.startOver.addEventListener('click', () => this.choose(0));
    playback.on('track', ({ track, generation }) => {
      this.save();  // what played before, from its last known moment
      this.known = null;
      this.hide();
      this.offer(track, generation);
    });
    // Media events do not bubble: listen on the way down, for whichever element plays.
    const current = (event) => event.target === playback.media && playback.media.getAttribute('src');
    document.addEventListener('timeupdate', (event) => { if (current(event)) this.note(); }, true);
    for (const name of ['pause', 'seeked', 'ended']) {
      document.addEventListener(name, (event) => {
        if (!current(event)) return;
        this.note();
        this.save();
      }, true);
    }
    document.addEventListener('play', (event) => {
      if (!current(event)) return;
      this.playing = playback.generation;
      if (!this.offered) return;
      if (this.offered.held) {
        this.choose(0);  // played by hand while the offer waits: from the start, then
        return;
      }
      // The track starts by itself; it waits for the answer.
      this.offered.held = true;
      event.target.pause();
    }, true);
    setInterval(() => {
      if (!playback.media.paused) this.save();
    }, saveIntervalMs);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') this.save();
    });
    window.addEventListener('pagehide', () => this.save());
  }

  // Takes down where the current element is.
  note() {
    const track = this.playback.track;
    const media = this.playback.media;
    if (!track || this.offered) return;
    const length = track.durationMs || (Number.isFinite(media.duration) ? media.duration * 1000 : 0);
    if (!length) return;
    const durationMs = Math.round(length);
    this.known = { id: track.id, positionMs: Math.min(Math.round(media.currentTime * 1000), durationMs), durationMs };
  }

  save() {
    const known = this.known;
    if (!known) return;
    const body = JSON.stringify(known);
    if (body === this.sent) return;
    this.sent = body;
    saveProgress(known.id, known.positionMs, known.durationMs);
  }

  async offer(track, generation) {
    try {
      await refreshProgress();
    } catch {
      return;  // playback does not wait for where it was left off
    }
    if (generation !== this.playback.generation) return;
    const state = stateOf(track.id);
    if (!state || state.played || !state.positionMs) return;
    const length = track.durationMs || state.durationMs;
    if (track.mediaType !== 'video' && !(length > longSoundMs)) return;
    this.offered = { ms: state.positionMs, held: false };
    // A track that already started waits for the answer too; one about to start waits when it
    // does.
    const media = this.playback.media;
    if (this.playing === generation && !media.paused) {
      this.offered.held = true;
      media.pause();
    }
    ui.resumeButton.textContent = `Resume at ${durationText(state.positionMs) || '0:00'}`;
    ui.resume.hidden = false;
  }

  hide() {
    this.offered = null;
    ui.resume.hidden = true;
  }

  // Plays the current track from `ms`.
  choose(ms) {
    const focused = ui.resume.contains(document.activeElement);
    this.hide();
    const media = this.playback.media;
    const start = () => {
      media.currentTime = ms / 1000;
      media.play().catch(() => {});
    };
    if (media.readyState >= 1) start();
    else media.addEventListener('loadedmetadata', start, { once: true });
    if (focused) media.focus();
  }
}
