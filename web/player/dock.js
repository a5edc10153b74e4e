// On a phone the player is a bar docked at the bottom of the screen (the cover, the title,
// play/pause, next and a thin line of how far the track has come) that stays in reach at every
// scroll position; it opens the full player, which goes back to the library with its own
// button. A video opens the full player by itself, since it has a picture to show. On wider
// screens the style sheet hides the bar: the player stays in view in its own column.

import { artUrl } from '../api.js';
import { ui } from './elements.js';

// The buttons' signs, drawn rather than taken from a font that may lack them.
const svg = (path) => `<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true" focusable="false"><path fill="currentColor" d="${path}"/></svg>`;
const signs = {
  play: svg('M7 4.5v15l12.5-7.5z'),
  pause: svg('M6 4.5h4.5v15H6zm7.5 0H18v15h-4.5z'),
  next: svg('M5 4.5v15l10-7.5zm11 0h3v15h-3z'),
};

export class Dock {
  // `queueControls` steps through the queue and holds a restored queue's waiting track.
  constructor(playback, queueControls) {
    this.playback = playback;
    this.queueControls = queueControls;
    this.libraryAt = 0;  // where the page was scrolled to when the full player opened
    ui.dockNext.innerHTML = signs.next;
    ui.dockArt.addEventListener('error', () => ui.dockArt.removeAttribute('src'));
    ui.dockOpen.addEventListener('click', () => this.open());
    ui.playerClose.addEventListener('click', () => this.close());
    ui.dockPlay.addEventListener('click', () => this.playOrPause());
    ui.dockNext.addEventListener('click', () => queueControls.step(1));
    playback.on('track', ({ track }) => {
      this.show(track);
      if (track.mediaType === 'video' && document.body.dataset.player !== 'open') this.open({ scroll: false });
    });
    playback.on('queue', () => this.show(playback.track || queueControls.waiting()));
    const current = (event) => event.target === playback.media;
    for (const name of ['play', 'pause', 'ended', 'emptied']) {
      document.addEventListener(name, (event) => { if (current(event)) this.showState(); }, true);
    }
    document.addEventListener('timeupdate', (event) => { if (current(event)) this.showLine(event.target); }, true);
  }

  show(track) {
    const dock = ui.dock;
    dock.hidden = !track;
    document.body.classList.toggle('docked', Boolean(track));
    if (!track) return;
    ui.dockTitle.textContent = track.artist ? `${track.title} · ${track.artist}` : track.title;
    const art = track.art && artUrl(track, 96);
    if (art) ui.dockArt.src = art;
    else ui.dockArt.removeAttribute('src');
    ui.dockNext.disabled = !this.queueControls.queue.has(1) && !this.queueControls.waiting();
    this.showState();
  }

  showState() {
    const media = this.playback.media;
    const playing = Boolean(this.playback.track) && !media.paused && !media.ended;
    ui.dockPlay.setAttribute('aria-label', playing ? 'Pause' : 'Play');
    ui.dockPlay.innerHTML = playing ? signs.pause : signs.play;
    if (!this.playback.track) ui.dockLine.style.width = '0%';
  }

  showLine(media) {
    const share = media.duration > 0 ? Math.min(1, media.currentTime / media.duration) : 0;
    ui.dockLine.style.width = `${(share * 100).toFixed(2)}%`;
  }

  playOrPause() {
    const waiting = this.queueControls.waiting();
    if (waiting) {
      this.queueControls.step(1);
      return;
    }
    const media = this.playback.media;
    if (media.paused || media.ended) media.play().catch(() => {});
    else media.pause();
  }

  open({ scroll = true } = {}) {
    if (document.body.dataset.player !== 'open') this.libraryAt = window.scrollY;
    document.body.dataset.player = 'open';
    if (!scroll) return;
    ui.nowTitle.tabIndex = -1;
    ui.nowTitle.focus({ preventScroll: true });
    document.getElementById('player').scrollIntoView({ block: 'start' });
  }

  close() {
    document.body.dataset.player = 'closed';
    window.scrollTo(0, this.libraryAt);
    ui.dockOpen.focus({ preventScroll: true });
  }
}
