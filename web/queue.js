// The play queue: the tracks in the order they play, where in it the current one is, shuffle, and
// repeat off, of the whole queue, or of one track. A queue starts as the list a track was chosen
// from; a person then puts tracks next or last, takes them out and moves them.

const sameTrack = (a) => (b) => a.id === b.id;

function shuffled(tracks) {
  const rest = tracks.slice();
  for (let i = rest.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [rest[i], rest[j]] = [rest[j], rest[i]];
  }
  return rest;
}

export class PlayQueue {
  constructor() {
    this.items = [];       // the tracks in playing order
    this.position = 0;     // where in `items` the current track is
    this.listOrder = null; // while shuffled: the same tracks in their list order, for "shuffle off"
    this.shuffle = false;
    this.repeat = 'off';   // 'off', 'all' or 'one'
  }

  get length() {
    return this.items.length;
  }

  current() {
    return this.items[this.position] || null;
  }

  // A new queue of `items`, playing `current` now. A track that is not among them plays alone.
  replace(items, current) {
    this.items = items.slice();
    let at = this.items.findIndex(sameTrack(current));
    if (at < 0) {
      this.items = [current];
      at = 0;
    }
    this.position = at;
    this.listOrder = null;
    if (this.shuffle) this.mix();
  }

  // Makes `track` the current one when it is in the queue; else it becomes a queue of its own.
  moveTo(track) {
    const at = this.items.findIndex(sameTrack(track));
    if (at < 0) this.replace([track], track);
    else this.position = at;
  }

  setShuffle(on) {
    if (on === this.shuffle) return;
    this.shuffle = on;
    if (on) {
      this.mix();
      return;
    }
    // Back to the list's order, with what was added meanwhile at the end.
    const current = this.current();
    const inQueue = new Set(this.items.map((track) => track.id));
    const listed = (this.listOrder || []).filter((track) => inQueue.has(track.id));
    const listedIds = new Set(listed.map((track) => track.id));
    this.items = [...listed, ...this.items.filter((track) => !listedIds.has(track.id))];
    this.listOrder = null;
    this.position = current ? Math.max(0, this.items.findIndex(sameTrack(current))) : 0;
  }

  // The current track first, the others at random after it.
  mix() {
    const current = this.current();
    this.listOrder = this.items.slice();
    if (!current) return;
    this.items = [current, ...shuffled(this.items.filter((track) => track.id !== current.id))];
    this.position = 0;
  }

  // Whether a step of `direction` (1 or -1) reaches a track.
  has(direction) {
    return this.target(direction) !== null;
  }

  // The track a step of `direction` reaches, without moving; null at either end of a queue that
  // does not repeat.
  peek(direction) {
    const target = this.target(direction);
    return target === null ? null : this.items[target];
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
    const count = this.items.length;
    if (count === 0) return null;
    const next = this.position + direction;
    if (next >= 0 && next < count) return next;
    return this.repeat === 'all' ? (next + count) % count : null;
  }

  // Puts `track` right after the current one ("Play next"), or at the end ("Add to queue"). A
  // track already queued moves there; the current track stays where it is.
  playNext(track) {
    this.insert(track, () => this.position + 1);
  }

  add(track) {
    this.insert(track, () => this.items.length);
  }

  insert(track, where) {
    if (this.current()?.id === track.id) return;
    const was = this.items.findIndex(sameTrack(track));
    if (was >= 0) this.remove(was);
    if (this.items.length === 0) {
      this.items = [track];
      this.position = 0;
      return;
    }
    this.items.splice(where(), 0, track);
    if (this.listOrder && !this.listOrder.some(sameTrack(track))) this.listOrder.push(track);
  }

  // Takes the track at `index` out. When it was the current one, the one after it becomes
  // current (or the one before, at the end). Returns the track taken out.
  remove(index) {
    const [gone] = this.items.splice(index, 1);
    if (!gone) return null;
    if (index < this.position) this.position--;
    this.position = Math.min(this.position, Math.max(0, this.items.length - 1));
    if (this.listOrder) this.listOrder = this.listOrder.filter((track) => track.id !== gone.id);
    return gone;
  }

  // Moves the track at `from` to `to` (both indexes of the queue as it stands).
  move(from, to) {
    const count = this.items.length;
    if (from === to || from < 0 || to < 0 || from >= count || to >= count) return;
    const current = this.current();
    const [track] = this.items.splice(from, 1);
    this.items.splice(to, 0, track);
    this.position = this.items.indexOf(current);
  }

  // Takes out every track `keep(track)` refuses; returns those taken out.
  prune(keep) {
    const gone = [];
    for (let i = this.items.length - 1; i >= 0; i--) {
      if (!keep(this.items[i])) gone.unshift(this.remove(i));
    }
    return gone;
  }

  // What a reload needs to come back to the same queue: at most `limit` ids around the current
  // track (a queue of a whole library would not fit into the browser's storage).
  save(limit = 2000) {
    const start = Math.max(0, Math.min(this.position - Math.floor(limit / 10), this.items.length - limit));
    const ids = (tracks) => tracks.map((track) => track.id);
    return {
      ids: ids(this.items.slice(start, start + limit)),
      position: this.position - start,
      listOrder: this.listOrder && this.listOrder.length <= limit ? ids(this.listOrder) : null,
      shuffle: this.shuffle,
      repeat: this.repeat,
    };
  }

  // Comes back to a queue save() wrote; `find(id)` gives the track of an id, or nothing when it
  // is not in the library any more (it is left out).
  restore(saved, find) {
    this.shuffle = saved?.shuffle === true;
    this.repeat = ['off', 'all', 'one'].includes(saved?.repeat) ? saved.repeat : 'off';
    const ids = Array.isArray(saved?.ids) ? saved.ids : [];
    const currentId = ids[Number(saved?.position) || 0];
    this.items = ids.map(find).filter(Boolean);
    const at = this.items.findIndex((track) => track.id === currentId);
    this.position = Math.max(0, at);
    this.listOrder = this.shuffle && Array.isArray(saved?.listOrder) ? saved.listOrder.map(find).filter(Boolean) : null;
    if (this.shuffle && !this.listOrder) this.listOrder = this.items.slice();
  }
}
