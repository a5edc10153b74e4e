// The space the service's copies of videos take ("/library/copies"), per video and in all, with
// a removal after a confirmation; and the corrected copies, which the list names as videos of
// their own, kept under their source video instead.

import { call } from './api.js';
import { explain, showFailure, showMessage } from './messages.js';

const $ = (id) => document.getElementById(id);

// "Film.ovenna-synced.mp4", "Film.ovenna-synced.audio2.mp4": the stem of the source ("Film"), or
// null for any other id.
export function correctedSourceStem(id) {
  const match = /^(.*)\.ovenna-synced(?:\.audio[1-9][0-9]*)?\.mp4$/i.exec(id);
  return match ? match[1].toLowerCase() : null;
}

const stemOf = (id) => id.replace(/\.[^./]*$/, '').toLowerCase();

// Separates the corrected copies from the other tracks as a list arrives in slices: `take(batch)`
// returns the tracks to show now; `rest()`, once the list is whole, the corrected copies whose
// source video is not in it (those still show on their own).
export function correctedCopySorter() {
  const stems = new Set();
  const held = [];
  return {
    take(batch) {
      const shown = [];
      for (const track of batch) {
        if (track.mediaType === 'video' && correctedSourceStem(track.id) !== null) held.push(track);
        else {
          if (track.mediaType === 'video') stems.add(stemOf(track.id));
          shown.push(track);
        }
      }
      return shown;
    },
    rest: () => held.filter((track) => !stems.has(correctedSourceStem(track.id))),
  };
}

// The whole list without the corrected copies of its videos.
export function withoutCorrectedCopies(tracks) {
  const sorter = correctedCopySorter();
  return [...sorter.take(tracks), ...sorter.rest()];
}

// "183 MB", "4.2 GB", "900 bytes".
export function sizeText(bytes) {
  const units = [['GB', 1e9], ['MB', 1e6], ['kB', 1e3]];
  for (const [unit, size] of units) {
    if (bytes >= size) {
      const value = bytes / size;
      return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${unit}`;
    }
  }
  return `${bytes} ${bytes === 1 ? 'byte' : 'bytes'}`;
}

const kindNames = {
  prepared: 'Browser-ready copy',
  corrected: 'Corrected copy (Voice Sync)',
  cache: 'Voice Sync previews and subtitles',
};
const kindInSentence = { prepared: 'browser-ready copy', corrected: 'corrected copy', cache: 'previews and subtitles' };

export class SpaceView {
  // `titleOf(id)` names a video as the page shows it.
  constructor(titleOf) {
    this.titleOf = titleOf;
    this.shown = false;
    $('space-show').addEventListener('click', () => (this.shown ? this.close() : this.open()));
  }

  close() {
    this.shown = false;
    $('space-view').hidden = true;
    $('space-show').setAttribute('aria-expanded', 'false');
    $('space-show').textContent = 'Show space used';
  }

  async open() {
    this.shown = true;
    $('space-show').setAttribute('aria-expanded', 'true');
    $('space-show').textContent = 'Hide space used';
    await this.load();
  }

  async load() {
    const result = $('space-result');
    showMessage(result, 'Adding up the copies…');
    let reply;
    try {
      reply = await call('/library/copies');
    } catch (error) {
      showFailure(result, explain(error, 'copies'));
      return;
    }
    showMessage(result);
    this.draw(reply);
    $('space-view').hidden = false;
  }

  draw(reply) {
    $('space-total').textContent = reply.videos.length || reply.otherCacheBytes
      ? `Ovenna's copies take ${sizeText(reply.totalBytes)} in all.`
      : 'Ovenna keeps no copies of your videos right now.';
    const items = reply.videos.map((video) => {
      const item = document.createElement('li');
      const title = document.createElement('p');
      title.className = 'space-video';
      title.textContent = `${this.titleOf(video.id)} · ${sizeText(video.bytes)}`;
      const copies = document.createElement('ul');
      copies.setAttribute('aria-label', `Copies of ${this.titleOf(video.id)}`);
      for (const copy of video.copies) copies.append(this.copyRow(video, copy));
      item.append(title, copies);
      return item;
    });
    if (reply.otherCacheBytes) {
      const item = document.createElement('li');
      item.className = 'detail';
      item.textContent = `Previews of videos that changed or left the library: ${sizeText(reply.otherCacheBytes)}. ` +
        'Ovenna removes the oldest previews by itself when its cache is full.';
      items.push(item);
    }
    $('space-list').replaceChildren(...items);
  }

  copyRow(video, copy) {
    const row = document.createElement('li');
    const what = document.createElement('span');
    what.textContent = `${kindNames[copy.kind] || copy.kind} · ${sizeText(copy.bytes)}`;
    const files = document.createElement('span');
    files.className = 'files';
    files.textContent = copy.files.join(', ');
    row.append(what);
    if (copy.ours) {
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.textContent = 'Remove';
      remove.setAttribute('aria-label', `Remove the ${kindInSentence[copy.kind]} of ${this.titleOf(video.id)}`);
      remove.addEventListener('click', () => this.remove(video, copy, remove));
      row.append(remove);
    } else {
      const note = document.createElement('span');
      note.className = 'detail';
      note.textContent = 'Not removable here: Ovenna cannot prove this file is its own, so it leaves it alone.';
      row.append(note);
    }
    row.append(files);
    return row;
  }

  async remove(video, copy, button) {
    const name = this.titleOf(video.id);
    const asked = `Remove the ${kindInSentence[copy.kind]} of “${name}” (${sizeText(copy.bytes)})? ` +
      'The original file stays; Ovenna makes the copy again when it is needed.';
    if (!window.confirm(asked)) return;
    const result = $('space-result');
    button.disabled = true;
    try {
      const reply = await call('/library/copies/remove', { method: 'POST', body: { id: video.id, kind: copy.kind } });
      await this.load();
      showMessage(result, `Removed the ${kindInSentence[copy.kind]} of “${name}”: ${sizeText(reply.removedBytes)} freed.`);
    } catch (error) {
      button.disabled = false;
      showFailure(result, explain(error, 'copies'));
    }
  }
}
