// The play queue: the tracks of the list a track was chosen from, in list order or shuffled, with
// repeat off, of the whole queue, or of one track.

export class PlayQueue {
  constructor() {
    this.items = [];
    this.order = [];     // indexes into items, in playing order
    this.position = 0;   // where in `order` the current track is
    this.shuffle = false;
    this.repeat = 'off'; // 'off', 'all' or 'one'
  }

  get length() {
    return this.items.length;
  }

  current() {
    return this.items[this.order[this.position]] || null;
  }

  // A new queue of `items`, playing `current` now. A track that is not among them plays alone.
  replace(items, current) {
    this.items = items.slice();
    let at = this.items.findIndex((item) => item.id === current.id);
    if (at < 0) {
      this.items = [current];
      at = 0;
    }
    this.arrange(at);
  }

  // Makes `track` the current one when it is in the queue; else it becomes a queue of its own.
  moveTo(track) {
    const at = this.items.findIndex((item) => item.id === track.id);
    if (at < 0) this.replace([track], track);
    else this.position = this.order.indexOf(at);
  }

  setShuffle(on) {
    this.shuffle = on;
    if (this.items.length) this.arrange(this.order[this.position]);
  }

  // Whether a step of `direction` (1 or -1) reaches a track.
  has(direction) {
    return this.target(direction) !== null;
  }

  // Moves one track forward or back; returns the track there, or null at either end of a
  // queue that does not repeat (the position stays).
  step(direction) {
    const target = this.target(direction);
    if (target === null) return null;
    this.position = target;
    return this.current();
  }

  target(direction) {
    const count = this.order.length;
    if (count === 0) return null;
    const next = this.position + direction;
    if (next >= 0 && next < count) return next;
    return this.repeat === 'all' ? (next + count) % count : null;
  }

  // The playing order with the track at index `first` first when shuffled (the others at random
  // after it), in list order otherwise.
  arrange(first) {
    const count = this.items.length;
    this.order = Array.from({ length: count }, (_, i) => i);
    if (!this.shuffle) {
      this.position = first;
      return;
    }
    const rest = this.order.filter((i) => i !== first);
    for (let i = rest.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [rest[i], rest[j]] = [rest[j], rest[i]];
    }
    this.order = [first, ...rest];
    this.position = 0;
  }
}
