// The play queue's controls: Previous, Next, Shuffle and Repeat with the position in the queue,
// and what the end of a track plays next. Shuffle and repeat are kept in this browser.

import { PlayQueue } from '../queue.js';
import { ui } from './elements.js';

const queueKey = 'ovenna.queue';

function loadQueueSettings() {
  try {
    return JSON.parse(localStorage.getItem(queueKey) || '{}');
  } catch {
    return {};
  }
}

function saveQueueSettings(settings) {
  try {
    localStorage.setItem(queueKey, JSON.stringify(settings));
  } catch {
    // Forgotten at the next visit; nothing else depends on it.
  }
}

export class QueueControls {
  // `library` finds a queued track's current record; `onPlay(track)` plays one.
  constructor(playback, library, onPlay) {
    this.playback = playback;
    this.library = library;
    this.onPlay = onPlay;
    this.queue = new PlayQueue();
    const settings = loadQueueSettings();
    this.queue.setShuffle(settings.shuffle === true);
    this.queue.repeat = ['off', 'all', 'one'].includes(settings.repeat) ? settings.repeat : 'off';
    ui.previousTrack.addEventListener('click', () => this.step(-1));
    ui.nextTrack.addEventListener('click', () => this.step(1));
    ui.shuffle.addEventListener('click', () => {
      this.queue.setShuffle(!this.queue.shuffle);
      this.saveAndShow();
    });
    ui.repeat.addEventListener('click', () => {
      this.queue.repeat = { off: 'all', all: 'one', one: 'off' }[this.queue.repeat];
      this.saveAndShow();
    });
    playback.on('ended', ({ element }) => this.onEnded(element));
  }

  // `track` is about to play. `list`, when given, is the list it was chosen from, which plays on
  // after it; without one the current queue stays (an episode, a step through the queue).
  take(track, list) {
    if (list) this.queue.replace(list, track);
    else this.queue.moveTo(track);
    this.show();
  }

  // The end of a song plays the next one. A video stays on its last picture (Voice Sync and
  // corrected copies are worked on there, and the next row of the list is seldom the next part of
  // a film); Next and the episode list move on.
  onEnded(element) {
    if (this.queue.repeat === 'one') {
      element.currentTime = 0;
      element.play().catch(() => {});
      return;
    }
    if (this.playback.track.mediaType === 'video') return;
    this.playNext(1);
  }

  step(direction) {
    const media = this.playback.media;
    // "Previous" a few seconds into a track starts it again, as players do.
    if (direction < 0 && media.currentTime > 3) {
      media.currentTime = 0;
      return;
    }
    this.playNext(direction);
  }

  playNext(direction) {
    const next = this.queue.step(direction);
    if (next) this.onPlay(this.library.trackById(next.id) || next);
  }

  saveAndShow() {
    saveQueueSettings({ shuffle: this.queue.shuffle, repeat: this.queue.repeat });
    this.show();
  }

  show() {
    const queue = this.queue;
    ui.transport.hidden = queue.length === 0;
    ui.previousTrack.disabled = !queue.has(-1);
    ui.nextTrack.disabled = !queue.has(1);
    ui.shuffle.setAttribute('aria-pressed', String(queue.shuffle));
    ui.repeat.setAttribute('aria-pressed', String(queue.repeat !== 'off'));
    ui.repeat.textContent = { off: 'Repeat off', all: 'Repeat all', one: 'Repeat one' }[queue.repeat];
    ui.queuePosition.textContent = queue.length > 1 ? `${queue.position + 1} of ${queue.length}` : '';
  }
}
