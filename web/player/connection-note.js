// A service that stopped answering, told in the player itself (and in its docked bar), not only
// in the banner at the top of the page: when the page's own follow-up finds the service gone,
// and when the playing element waits for data it cannot get (a seek into a part not loaded yet).

import { notAnswering } from '../messages.js';
import { ui } from './elements.js';

const stallMs = 2000;

export class ConnectionNote {
  constructor(playback) {
    this.playback = playback;
    this.offline = false;
    this.timer = null;
    // The page's follow-up of the service tells each change ("ovenna:offline" with { offline }).
    document.addEventListener('ovenna:offline', (event) => this.set(event.detail.offline));
    const current = (event) => event.target === playback.media && playback.media.getAttribute('src');
    document.addEventListener('waiting', (event) => {
      if (!current(event)) return;
      clearTimeout(this.timer);
      const media = event.target;
      this.timer = setTimeout(() => this.check(media), stallMs);
    }, true);
    for (const name of ['playing', 'canplay', 'seeked']) {
      document.addEventListener(name, (event) => {
        if (!current(event)) return;
        clearTimeout(this.timer);
        if (this.offline) this.check(event.target);
      }, true);
    }
    playback.on('track', () => this.show());
  }

  // The element still waits: asks the service whether it is there.
  async check(media) {
    if (media !== this.playback.media) return;
    try {
      const reply = await fetch('/health', { cache: 'no-store' });
      this.set(!reply.ok && reply.status >= 500);
    } catch {
      this.set(true);
    }
  }

  set(offline) {
    if (offline === this.offline) return;
    this.offline = offline;
    this.show();
  }

  show() {
    const text = this.offline ? notAnswering : '';
    for (const note of [ui.playerNote, ui.dockNote]) {
      note.textContent = text;
      note.hidden = !text;
    }
  }
}
