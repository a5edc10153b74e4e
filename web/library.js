// The library panel: tracks, artists and albums from "/library/list" in one virtualised list
// (only the rows in view exist in the page, so a 100,000-track library scrolls and filters as
// quickly as a small one), a search that answers as you type, and keyboard navigation.

import { markPlaying, onNowPlaying } from './now-playing.js';
import { allStates, onProgress, stateOf } from './progress.js';
import { openRowMenu } from './row-menu.js';

const numberFormat = new Intl.NumberFormat();

// Sound this long is listened to like a film (an audiobook, a podcast): it gets a played mark.
const longListeningMs = 10 * 60 * 1000;

function plural(count, one, many) {
  return `${numberFormat.format(count)} ${count === 1 ? one : many}`;
}

// "+150 ms", "−50 ms"; 0 is the source's own timing.
export function offsetText(ms) {
  if (!ms) return 'Original timing';
  return `${ms > 0 ? '+' : '−'}${Math.abs(ms)} ms`;
}

// "3:07", "1:02:45"; empty when the length is not known.
export function durationText(ms) {
  if (!ms) return '';
  const seconds = Math.round(ms / 1000);
  const h = Math.floor(seconds / 3600), m = Math.floor((seconds % 3600) / 60), s = seconds % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

// Tracks of one album in the order it plays: disc, then track number, then the file name with
// its numbers read as numbers (so "2 - …" comes before "10 - …").
export function compareInAlbum(a, b) {
  return (a.disc || 0) - (b.disc || 0) || (a.number || 0) - (b.number || 0) || collator.compare(a.id, b.id);
}

// Puts the library's details of a track in place: its tag names where the file has them, the
// folder names otherwise, and what the rows and the player show of it.
export function applyTrackDetails(track, details) {
  track.folder ??= { title: track.title, artist: track.artist, album: track.album };
  const { folder } = track;
  track.title = details?.title || folder.title;
  track.artist = details?.artist || folder.artist;
  track.album = details?.album || folder.album;
  // The artist an album is filed under: "Various Artists" for a compilation, else its album
  // artist, else the track's artist when its tags name the album, else the folder's.
  track.albumArtist = details?.compilation ? 'Various Artists'
    : details?.albumArtist || (details?.album ? track.artist : folder.artist);
  track.disc = details?.disc || 0;
  track.number = details?.track || 0;
  track.durationMs = details?.durationMs || 0;
  track.art = details?.art || '';
  track.haystack = null;
}

export function isMkv(track) {
  return /\.mkv$/i.test(track.id);
}

// Letters that lose nothing a person would type when written without their accent, but that
// Unicode does not take apart.
const foldedLetters = { ß: 'ss', æ: 'ae', œ: 'oe', ø: 'o', ł: 'l', đ: 'd', ð: 'd', þ: 'th', ı: 'i', ħ: 'h', ŧ: 't' };
const foldable = new RegExp(`[${Object.keys(foldedLetters).join('')}]`, 'g');

// The text as search compares it: lower case, accents and other marks dropped (Unicode's
// compatibility decomposition), and the letters above written out. Plain ASCII text, the most
// common case, only changes case.
export function foldForSearch(text) {
  const lower = text.toLowerCase();
  if (/^[\x00-\x7f]*$/.test(lower)) return lower;
  return lower.normalize('NFKD').replace(/\p{M}/gu, '').replace(foldable, (letter) => foldedLetters[letter]);
}

// A scrolling list that keeps only the rows in view (and a few beyond) in the page. Rows share
// one height, measured from the first row drawn. One row at a time is reachable with Tab; the
// arrow keys, Page Up/Down, Home and End move between rows. The list scrolls inside itself or,
// where the style sheet gives it its full height (a phone: one scrolling surface), with the page.
class VirtualList {
  constructor(container, { renderRow, onActivate }) {
    this.container = container;
    this.renderRow = renderRow;
    this.onActivate = onActivate;
    this.items = [];
    this.rowHeight = 0;
    this.active = 0;
    this.rows = new Map();  // index -> row element
    this.sizer = document.createElement('div');
    this.sizer.className = 'sizer';
    container.append(this.sizer);
    this.scheduled = false;
    container.addEventListener('scroll', () => this.schedule(), { passive: true });
    window.addEventListener('scroll', () => this.schedule(), { passive: true });
    window.addEventListener('resize', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(container);
    container.addEventListener('keydown', (event) => this.onKey(event));
    container.addEventListener('click', (event) => {
      const row = event.target.closest('[data-index]');
      if (!row || event.target.closest('.more')) return;
      const hadFocus = container.contains(document.activeElement);
      this.active = Number(row.dataset.index);
      this.onActivate(this.items[this.active]);
      // Opening an artist or album draws new rows: the keyboard goes on from the first of them.
      if (hadFocus && !container.contains(document.activeElement)) this.focusActive();
    });
  }

  // `keepPlace` keeps the scroll position and the active row (a newer list of the same view).
  setItems(items, label, { keepPlace = false } = {}) {
    this.items = items;
    this.container.setAttribute('aria-label', label);
    if (keepPlace) {
      this.active = Math.min(this.active, Math.max(0, items.length - 1));
      this.refresh();
      return;
    }
    this.active = 0;
    this.container.scrollTop = 0;
    this.clear();
    this.render();
  }

  // Draws the visible rows again, e.g. after an item changed.
  refresh() {
    const hadFocus = this.container.contains(document.activeElement);
    this.clear();
    this.render();
    if (hadFocus) this.focusActive();
  }

  clear() {
    for (const row of this.rows.values()) row.remove();
    this.rows.clear();
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.render();
    });
  }

  makeRow(index) {
    const row = document.createElement('div');
    row.setAttribute('role', 'listitem');
    row.className = 'item';
    row.dataset.index = String(index);
    row.setAttribute('aria-setsize', String(this.items.length));
    row.setAttribute('aria-posinset', String(index + 1));
    const button = document.createElement('button');
    button.type = 'button';
    button.tabIndex = index === this.active ? 0 : -1;
    const more = this.renderRow(button, this.items[index]);
    row.append(button);
    if (more) {
      more.tabIndex = button.tabIndex;
      row.append(more);
    }
    row.style.transform = `translateY(${index * this.rowHeight}px)`;
    return row;
  }

  render() {
    const count = this.items.length;
    if (count > 0 && this.rowHeight === 0) {
      const probe = this.makeRow(0);
      this.container.append(probe);
      this.rowHeight = probe.getBoundingClientRect().height || 48;
      probe.remove();
    }
    this.sizer.style.height = `${count * this.rowHeight}px`;
    if (count === 0) return;
    const overscan = 8;
    const { top, height } = this.viewport();
    const first = Math.max(0, Math.floor(top / this.rowHeight) - overscan);
    const last = Math.min(count - 1, Math.ceil((top + height) / this.rowHeight) + overscan);
    for (const [index, row] of this.rows) {
      if (index < first || index > last) {
        if (row.contains(document.activeElement)) continue;  // keep the focused row alive
        row.remove();
        this.rows.delete(index);
      }
    }
    const fragment = document.createDocumentFragment();
    for (let index = first; index <= last; index++) {
      if (this.rows.has(index)) continue;
      const row = this.makeRow(index);
      this.rows.set(index, row);
      fragment.append(row);
    }
    this.container.append(fragment);
  }

  // Whether the list scrolls inside itself (else the page scrolls it).
  scrollsItself() {
    return this.container.scrollHeight > this.container.clientHeight + 1;
  }

  // The part of the list in view, in the list's own pixels: its own scroll box, cut to the window.
  viewport() {
    const view = this.container;
    const box = view.getBoundingClientRect();
    const top = view.scrollTop + Math.max(0, -box.top);
    const bottom = view.scrollTop + Math.min(view.clientHeight || window.innerHeight, window.innerHeight - box.top);
    return { top, height: Math.max(0, bottom - top) };
  }

  focusActive() {
    const rowTop = this.active * this.rowHeight;
    const view = this.container;
    if (!this.scrollsItself()) {
      // The page scrolls: the row comes into the window, clear of the bar docked at the bottom.
      const box = view.getBoundingClientRect();
      const docked = document.getElementById('dock')?.getBoundingClientRect();
      const windowBottom = docked && docked.height ? docked.top : window.innerHeight;
      const at = box.top + rowTop;
      if (at < 0) window.scrollBy(0, at);
      else if (at + this.rowHeight > windowBottom) window.scrollBy(0, at + this.rowHeight - windowBottom);
    } else if (rowTop < view.scrollTop) view.scrollTop = rowTop;
    else if (rowTop + this.rowHeight > view.scrollTop + view.clientHeight) {
      view.scrollTop = rowTop + this.rowHeight - view.clientHeight;
    }
    this.render();
    for (const [index, row] of this.rows) {
      for (const button of row.children) button.tabIndex = index === this.active ? 0 : -1;
    }
    this.rows.get(this.active)?.firstChild.focus({ preventScroll: true });
  }

  onKey(event) {
    if (!this.items.length || event.target.closest?.('.more')) return;
    const page = Math.max(1, Math.floor(Math.min(this.container.clientHeight, window.innerHeight) / this.rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    let next;
    if (event.key in moves) next = this.active + moves[event.key];
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = this.items.length - 1;
    else return;
    event.preventDefault();
    this.active = Math.min(this.items.length - 1, Math.max(0, next));
    this.focusActive();
  }
}

// The pictures the service had none for, so that rows drawn again do not ask again.
const missingArt = new Set();

// A row's small picture; an empty square where there is none.
function cover(art) {
  const picture = document.createElement('img');
  picture.className = 'cover';
  picture.alt = '';
  picture.loading = 'lazy';
  picture.decoding = 'async';
  if (art && !missingArt.has(art)) {
    picture.src = `${art}&size=96`;
    picture.addEventListener('error', () => {
      missingArt.add(art);
      picture.removeAttribute('src');
    }, { once: true });
  }
  return picture;
}

export class Library {
  // `onPlay(track, queue, options)` plays a track with the list it plays on with;
  // `onQueue(track, 'next' | 'last')` puts one into the queue.
  constructor({ list, search, count, tabs, clearFilter, playAll, shuffleAll }, { onPlay, onQueue }) {
    this.tracks = [];
    this.view = 'tracks';
    this.filter = null;  // { artist } or { artist, album }
    this.query = '';
    this.indexed = false;
    this.details = null;   // id -> the library's details of that track, once they have come
    this.progress = null;  // how far reading tags has come
    this.searchInput = search;
    this.countLine = count;
    this.tabs = tabs;
    this.clearFilter = clearFilter;
    this.onPlay = onPlay;
    this.onQueue = onQueue;
    this.list = new VirtualList(list, {
      renderRow: (button, item) => this.renderRow(button, item),
      onActivate: (item) => this.activate(item),
    });
    search.addEventListener('input', () => {
      this.query = search.value;
      this.scheduleShow();
    });
    tabs.forEach((tab) => {
      tab.addEventListener('click', () => this.setView(tab.dataset.view));
      tab.addEventListener('keydown', (event) => {
        const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
        if (!step) return;
        const next = tabs[(tabs.indexOf(tab) + step + tabs.length) % tabs.length];
        next.focus();
        this.setView(next.dataset.view);
      });
    });
    clearFilter.addEventListener('click', () => {
      this.filter = null;
      this.show();
    });
    // An album, an artist or a search plays as a whole, in order or shuffled.
    this.playAll = playAll;
    this.shuffleAll = shuffleAll;
    const playShown = (shuffle) => {
      const tracks = this.list.items.filter((entry) => !entry.kind);
      if (!tracks.length) return;
      const first = shuffle ? tracks[Math.floor(Math.random() * tracks.length)] : tracks[0];
      this.onPlay(first, tracks, { shuffle });
    };
    playAll?.addEventListener('click', () => playShown(false));
    shuffleAll?.addEventListener('click', () => playShown(true));
    // The row of what plays now is marked in the list.
    onNowPlaying(() => this.list.refresh());
    // The rows in view show which videos were played, here or on another device.
    let played = '';
    onProgress(() => {
      const now = allStates().filter(([, state]) => state.played).map(([id]) => id).join('\n');
      if (now === played) return;
      played = now;
      this.list.refresh();
    });
  }

  // Starts a new library (a load or a change of folder) that arrives in slices through
  // appendTracks() and ends with endLoad(). The first slice is on screen while the rest loads.
  beginLoad() {
    this.tracks = [];
    this.byId = null;
    this.indexed = false;
    this.filter = null;
    this.loading = true;
    this.show();
  }

  appendTracks(batch) {
    for (const track of batch) {
      applyTrackDetails(track, this.details?.get(track.id));
      this.tracks.push(track);
    }
    this.byId = null;
    this.indexed = false;
    if (this.growPending) return;
    this.growPending = true;
    requestAnimationFrame(() => {
      this.growPending = false;
      // The plain track list is the library array itself: it only needs to grow. Any other
      // view is worked out again.
      if (this.view === 'tracks' && !this.filter && !this.query.trim()) {
        this.list.render();
        this.showCount(this.tracks);
      } else {
        this.show();
      }
    });
  }

  endLoad() {
    this.loading = false;
    this.orderAlbums();
    this.list.refresh();
    this.showCount(this.list.items);
    // The search text and the artist and album tables are built after the first rows are on
    // screen, so a large library shows at once.
    setTimeout(() => this.buildIndex(), 0);
  }

  // Puts a newer list of the same library in place, keeping the view, filter, search, scroll
  // position and focus; what is playing goes on playing.
  replaceTracks(tracks) {
    if (this.loading) return;
    for (const track of tracks) applyTrackDetails(track, this.details?.get(track.id));
    this.tracks = tracks;
    this.orderAlbums();
    this.byId = null;
    this.indexed = false;
    this.show({ keepPlace: true });
    if (!this.query.trim() && this.view === 'tracks') setTimeout(() => this.buildIndex(), 0);
  }

  // Puts a newer "/library/details" reply in place: tag names replace folder names as they
  // come, with the view, search, scroll position and focus kept.
  applyDetails(reply) {
    this.details = new Map(reply.tracks.map((details) => [details.id, details]));
    this.progress = { complete: reply.complete, indexed: reply.indexed, total: reply.total };
    if (this.loading) return;  // the rest of the list takes them as it arrives
    for (const track of this.tracks) applyTrackDetails(track, this.details.get(track.id));
    this.orderAlbums();
    this.byId = null;
    this.indexed = false;
    this.show({ keepPlace: true });
  }

  // Each run of tracks of one album in the list plays in disc and track order; the list's own
  // order stays between albums.
  orderAlbums() {
    const tracks = this.tracks;
    let start = 0;
    for (let i = 1; i <= tracks.length; i++) {
      if (i < tracks.length && tracks[i].albumArtist === tracks[start].albumArtist &&
          tracks[i].album === tracks[start].album) continue;
      if (i - start > 1) {
        const run = tracks.slice(start, i).sort(compareInAlbum);
        for (let j = 0; j < run.length; j++) tracks[start + j] = run[j];
      }
      start = i;
    }
  }

  trackById(id) {
    if (!this.byId) this.byId = new Map(this.tracks.map((track) => [track.id, track]));
    return this.byId.get(id);
  }

  // Shows a saved Voice Sync offset in the list without loading it again.
  setSavedTiming(id, ms) {
    const track = this.trackById(id);
    if (!track) return;
    if (ms) track.voiceSyncMs = ms;
    else delete track.voiceSyncMs;
    this.list.refresh();
  }

  buildIndex() {
    if (this.indexed) return;
    const artists = new Map();
    const albums = new Map();
    for (const track of this.tracks) {
      const folder = track.folder;
      track.haystack ??= foldForSearch(`${track.title}\n${track.artist}\n${track.album}\n${track.albumArtist}\n` +
                                       `${folder.title}\n${folder.artist}\n${folder.album}\n${track.id}`);
      artists.set(track.artist, (artists.get(track.artist) || 0) + 1);
      const key = `${track.albumArtist}\n${track.album}`;
      const album = albums.get(key);
      if (album) {
        album.count++;
        album.art ||= track.art;
      } else {
        albums.set(key, { kind: 'album', artist: track.albumArtist, album: track.album, count: 1, art: track.art });
      }
    }
    this.artists = [...artists].map(([name, count]) => ({ kind: 'artist', name, count, haystack: foldForSearch(name) }))
      .sort((a, b) => collator.compare(a.name, b.name));
    this.albums = [...albums.values()].sort((a, b) => collator.compare(a.album, b.album) || collator.compare(a.artist, b.artist));
    for (const album of this.albums) album.haystack = foldForSearch(`${album.album}\n${album.artist}`);
    this.indexed = true;
    if (this.query || this.view !== 'tracks') this.show();
  }

  setView(view) {
    this.view = view;
    this.filter = null;
    this.tabs.forEach((tab) => {
      const selected = tab.dataset.view === view;
      tab.setAttribute('aria-selected', String(selected));
      tab.tabIndex = selected ? 0 : -1;
    });
    this.show();
  }

  scheduleShow() {
    if (this.showPending) return;
    this.showPending = true;
    requestAnimationFrame(() => {
      this.showPending = false;
      this.show();
    });
  }

  // Applies view, filter and search, and draws the list.
  show({ keepPlace = false } = {}) {
    if (!this.indexed && (this.query.trim() || this.view !== 'tracks')) this.buildIndex();
    const words = foldForSearch(this.query).split(/\s+/).filter(Boolean);
    const matches = (item) => words.every((word) => item.haystack.includes(word));
    let items;
    if (this.view === 'artists') {
      items = this.artists;
    } else if (this.view === 'albums') {
      items = this.albums;
    } else {
      items = this.tracks;
      const filter = this.filter;
      if (filter) {
        items = filter.album === undefined ? items.filter((track) => track.artist === filter.artist)
          : items.filter((track) => track.albumArtist === filter.artist && track.album === filter.album).sort(compareInAlbum);
      }
    }
    if (words.length) items = items.filter(matches);
    const label = this.view === 'tracks' ? 'Tracks' : this.view === 'artists' ? 'Artists' : 'Albums';
    this.list.setItems(items, label, { keepPlace });
    this.showCount(items);
    this.clearFilter.hidden = !this.filter;
    this.showPlayAll(items, words.length > 0);
  }

  // "Play album", or "Play all" for an artist or a search, and "Shuffle", over the tracks shown.
  showPlayAll(items, searching) {
    if (!this.playAll) return;
    const tracks = this.view === 'tracks' && (this.filter || searching) && items.some((item) => !item.kind);
    this.playAll.hidden = !tracks;
    this.shuffleAll.hidden = !tracks;
    this.playAll.textContent = this.filter?.album !== undefined ? 'Play album' : 'Play all';
  }

  showCount(items, noun = ['track', 'tracks']) {
    if (this.view === 'artists') noun = ['artist', 'artists'];
    if (this.view === 'albums') noun = ['album', 'albums'];
    let text = plural(items.length, ...noun);
    if (this.view === 'tracks' && this.filter) {
      text += this.filter.album === undefined ? ` by ${this.filter.artist}` : ` on ${this.filter.album} by ${this.filter.artist}`;
    }
    const query = this.query.trim();
    if (query) text += ` matching “${query}”`;
    if (this.loading) text += ', more loading…';
    const progress = this.progress;
    if (progress && !progress.complete) {
      text += ` · Reading tags: ${numberFormat.format(progress.indexed)} of ${numberFormat.format(progress.total)}`;
    }
    this.countLine.textContent = text;
  }

  renderRow(button, item) {
    const main = document.createElement('span');
    main.className = 'main';
    const sub = document.createElement('span');
    sub.className = 'sub';
    if (item.kind === 'artist') {
      main.textContent = item.name;
      sub.textContent = plural(item.count, 'track', 'tracks');
    } else if (item.kind === 'album') {
      main.textContent = item.album;
      sub.textContent = `${item.artist} · ${plural(item.count, 'track', 'tracks')}`;
      button.append(cover(item.art), main, sub);
      return;
    } else {
      const inAlbum = this.filter?.album !== undefined;
      main.textContent = inAlbum && item.number ? `${item.number}. ${item.title}` : item.title;
      sub.textContent = `${item.artist} · ${item.album}`;
      const badges = document.createElement('span');
      badges.className = 'badges';
      // The length is drawn by the style sheet, beside the badges: the row's text (what a
      // screen reader announces first) stays the title, artist and album.
      if (item.durationMs) badges.dataset.duration = durationText(item.durationMs);
      if (item.mediaType === 'video') {
        const kind = document.createElement('span');
        kind.className = 'badge';
        kind.textContent = isMkv(item) ? 'MKV' : 'Video';
        badges.append(kind);
      }
      // Films, episodes and long listening (audiobooks, podcasts) show that they were played.
      if ((item.mediaType === 'video' || item.durationMs > longListeningMs) && stateOf(item.id)?.played) {
        const mark = document.createElement('span');
        mark.className = 'badge played';
        mark.textContent = 'Played';
        badges.append(mark);
      }
      if (item.voiceSyncMs) {
        const timing = document.createElement('span');
        timing.className = 'badge timing';
        timing.textContent = `Voice Sync ${offsetText(item.voiceSyncMs)}`;
        badges.append(timing);
      }
      button.append(cover(item.art), main, sub, badges);
      markPlaying(button, item.id);
      return this.moreButton(item);
    }
    button.append(main, sub);
    return null;
  }

  // The button beside a track's row that offers "Play next" and "Add to queue". Its sign is
  // drawn by the style sheet, so the row's text stays the track's.
  moreButton(track) {
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'more';
    more.setAttribute('aria-label', `Queue options for “${track.title}”`);
    more.setAttribute('aria-haspopup', 'menu');
    more.setAttribute('aria-expanded', 'false');
    more.addEventListener('click', () => openRowMenu(more, {
      'Play next': () => this.onQueue?.(track, 'next'),
      'Add to queue': () => this.onQueue?.(track, 'last'),
    }));
    return more;
  }

  activate(item) {
    if (item.kind === 'artist') {
      this.view = 'tracks';
      this.setTabsTo('tracks');
      this.filter = { artist: item.name };
      this.clearSearch();
      this.show();
    } else if (item.kind === 'album') {
      this.setTabsTo('tracks');
      this.view = 'tracks';
      this.filter = { artist: item.artist, album: item.album };
      this.clearSearch();
      this.show();
    } else {
      // The list as it stands (a search, an artist, an album) plays on after this track.
      this.onPlay(item, this.list.items.filter((entry) => !entry.kind));
    }
  }

  setTabsTo(view) {
    this.tabs.forEach((tab) => {
      const selected = tab.dataset.view === view;
      tab.setAttribute('aria-selected', String(selected));
      tab.tabIndex = selected ? 0 : -1;
    });
  }

  clearSearch() {
    this.query = '';
    this.searchInput.value = '';
  }
}
