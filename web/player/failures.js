// Why the current track does not play, told in the player's error box in a sentence with the
// service's words below it, and with a way forward: a rescan when the file is gone.

import { ServiceError } from '../api.js';
import { explain, showFailure } from '../messages.js';
import { ui } from './elements.js';

const removedSentence = 'This file was removed from the library folder, so it left the queue.';

export class PlayFailures {
  // `onRescan()` scans the library folder again and resolves when the new list is on screen;
  // `isListed()` tells whether the list still shows the current track.
  constructor({ onRescan, isListed = () => true } = {}) {
    this.onRescan = onRescan;
    this.isListed = isListed;
  }

  clear() {
    const box = ui.playError;
    box.hidden = true;
    box.replaceChildren();
  }

  // Shows a refusal of `place` (a place of explain()).
  show(error, place = 'play') {
    this.showExplained(explain(error, place));
  }

  showExplained(explained) {
    const box = ui.playError;
    const extra = [];
    if (explained.gone && !this.isListed()) {
      // The list has dropped it already (and the queue with it): nothing to rescan.
      explained = { ...explained, sentence: removedSentence };
    } else if (explained.gone && this.onRescan) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = 'Rescan the library';
      button.addEventListener('click', async () => {
        button.disabled = true;
        try {
          await this.onRescan();
          this.clear();
        } catch (rescanError) {
          this.show(rescanError, 'root');
        }
      });
      extra.push(button);
    }
    showFailure(box, explained, ...extra);
    box.hidden = false;
  }
}

// What explain() says of `element` failing to play `url`, called at once on its "error" event.
// Asks the service for the same address to tell a file that is gone, a service that stopped and
// a format this browser cannot play apart.
export async function explainMediaError(element, url) {
  const decoderText = element.error?.message || '';
  try {
    const reply = await fetch(url, { headers: { Range: 'bytes=0-0' }, cache: 'no-store' });
    return reply.ok
      ? { sentence: 'This browser cannot play this file\'s format.', detail: decoderText || 'the browser could not decode this file' }
      : explain(new ServiceError(reply.status, (await reply.text()).trim() || `${reply.status} ${reply.statusText}`), 'play');
  } catch {
    return explain(new ServiceError(0, ''), 'play');
  }
}
