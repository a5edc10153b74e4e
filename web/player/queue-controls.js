// The play queue's controls: Previous, Next, Shuffle and Repeat with the position in the queue,
// "Up next", "Play next" and "Add to queue", and what the end of a track plays next. The queue
// (its tracks, position, shuffle and repeat) is kept in this browser's storage, so a reload comes
// back to it; tracks that left the library leave the queue, with a note saying so.

import { setNowPlaying } from '../now-playing.js';
import { PlayQueue } from '../queue.js';
import { ui } from './elements.js';
import { UpNext } from './up-next.js';

const queueKey = 'ovenna.queue';

function loadSavedQueue() {
  try {
    return JSON.parse(localStorage.getItem(queueKey) || '{}');
  } catch {
    return {};
  }
}

function saveQueue(saved) {
  try {
    localStorage.setItem(queueKey, JSON.stringify(saved));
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
    this.restored = false;
    this.edited = false;  // whether the queue was changed by hand since it was made from a list
    // Until the list is there, shuffle and repeat as they were; the tracks follow in restore().
    const saved = loadSavedQueue();
    this.queue.shuffle = saved.shuffle === true;
    this.queue.repeat = ['off', 'all', 'one'].includes(saved.repeat) ? saved.repeat : 'off';
    this.upNext = new UpNext({
      jump: (index) => this.jump(index),
      move: (from, to) => this.edit(() => this.queue.move(from, to)),
      remove: (index) => this.edit(() => this.queue.remove(index)),
    });
    // Each part of the player that ends a video its own way (an episode's countdown) says so
    // here: `videoEndHandlers` are asked in turn, and the first that returns true takes it.
    this.videoEndHandlers = [];
    ui.previousTrack.addEventListener('click', () => this.step(-1));
    ui.nextTrack.addEventListener('click', () => this.step(1));
    ui.shuffle.addEventListener('click', () => this.change(() => this.queue.setShuffle(!this.queue.shuffle)));
    ui.repeat.addEventListener('click', () => {
      this.change(() => { this.queue.repeat = { off: 'all', all: 'one', one: 'off' }[this.queue.repeat]; });
    });
    playback.on('ended', ({ element }) => this.onEnded(element));
    playback.on('track', () => {
      this.note('');
      this.show();
    });
  }

  // Comes back to the queue of the last visit, once the library's list is there; the track that
  // was current waits (paused) to be played.
  restore() {
    if (this.restored) return;
    this.restored = true;
    if (this.queue.length) return;  // a track was chosen before the list came
    this.queue.restore(loadSavedQueue(), (id) => this.library.trackById(id));
    const waiting = this.waiting();
    if (waiting) {
      ui.nowTitle.textContent = waiting.title;
      ui.nowDetail.textContent = 'Your queue from last time: press Next, or choose a track in Up next, to go on.';
    }
    this.show();
  }

  // The track that waits to be played after a reload, or null.
  waiting() {
    return this.playback.track ? null : this.queue.current();
  }

  // `track` is about to play. `list`, when given, is the list it was chosen from, which plays on
  // after it; without one the current queue stays (an episode, a step through the queue).
  // `shuffle` (true or false), when given, turns shuffle on or off first.
  take(track, list, { shuffle } = {}) {
    if (shuffle !== undefined) this.queue.shuffle = shuffle;
    if (list) {
      this.queue.replace(list, track);
      this.edited = false;
    } else {
      this.queue.moveTo(track);
    }
    this.saveAndShow();
  }

  // "Play next" and "Add to queue". With nothing queued, the track starts.
  playAfter(track) {
    this.put(track, () => this.queue.playNext(track), `“${track.title}” plays next.`);
  }

  append(track) {
    this.put(track, () => this.queue.add(track), `“${track.title}” was added to the queue.`);
  }

  put(track, edit, note) {
    if (!this.playback.track && !this.queue.length) {
      this.onPlay(track);
      return;
    }
    this.edit(edit);
    this.note(note);
  }

  // Runs `edit` on the queue, then saves and shows it.
  change(edit) {
    edit();
    this.saveAndShow();
  }

  edit(edit) {
    this.edited = true;
    this.change(edit);
  }

  jump(index) {
    const track = this.queue.items[index];
    if (track) this.onPlay(this.library.trackById(track.id) || track);
  }

  // The end of a song plays the next one. A video stays on its last picture (Voice Sync and
  // corrected copies are worked on there, and the next row of the list is seldom the next part of
  // a film) unless a part of the player takes it on (the next episode); Next moves on.
  onEnded(element) {
    if (this.queue.repeat === 'one') {
      element.currentTime = 0;
      element.play().catch(() => {});
      return;
    }
    if (this.playback.track.mediaType === 'video') {
      this.videoEndHandlers.some((handler) => handler());
      return;
    }
    this.playNext(1);
  }

  step(direction) {
    const waiting = this.waiting();
    if (waiting) {
      this.onPlay(waiting);
      return;
    }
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

  // The library's list changed: tracks that are no longer in it leave the queue. When the current
  // one left, it stops, and a short note says why instead of an error.
  prune() {
    if (!this.restored) return;
    const playing = this.playback.track;
    const gone = this.queue.prune((track) => this.library.trackById(track.id));
    if (playing && !this.library.trackById(playing.id)) {
      this.playback.stop();
      this.note(`“${playing.title}” is no longer in the library, so it left the queue.`);
    } else if (gone.length) {
      this.note(gone.length === 1 ? `“${gone[0].title}” is no longer in the library, so it left the queue.`
        : `${gone.length} tracks are no longer in the library, so they left the queue.`);
    }
    if (gone.length || (playing && !this.library.trackById(playing.id))) this.saveAndShow();
  }

  // A short line under the queue's buttons; the next change replaces it.
  note(text) {
    ui.queueNote.textContent = text;
    ui.queueNote.hidden = !text;
  }

  saveAndShow() {
    saveQueue(this.queue.save());
    this.show();
  }

  show() {
    const queue = this.queue;
    ui.transport.hidden = queue.length === 0;
    ui.previousTrack.disabled = !queue.has(-1) && !this.waiting();
    ui.nextTrack.disabled = !queue.has(1) && !this.waiting();
    ui.shuffle.setAttribute('aria-pressed', String(queue.shuffle));
    ui.repeat.setAttribute('aria-pressed', String(queue.repeat !== 'off'));
    ui.repeat.textContent = { off: 'Repeat off', all: 'Repeat all', one: 'Repeat one' }[queue.repeat];
    ui.queuePosition.textContent = queue.length > 1 ? `${queue.position + 1} of ${queue.length}` : '';
    this.upNext.show(queue, { playing: Boolean(this.playback.track) });
    setNowPlaying(this.playback.track?.id || null);
    this.playback.tell('queue', { queue });
  }
}
